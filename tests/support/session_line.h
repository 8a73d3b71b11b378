// The library's card session, opened on a test's own pseudo-terminal with
// the simulated reader module serving it.
#ifndef CMIFARE_TESTS_SESSION_LINE_H
#define CMIFARE_TESTS_SESSION_LINE_H

#include <stdint.h>

#include <gtest/gtest.h>

#include "cmifare.h"
#include "session/session.h"
#include "support/simulated_line.h"

class SessionLine : public SimulatedLine {
 protected:
  void SetUp() override {
    SimulatedLine::SetUp();
    ASSERT_EQ(session_.Open(line_.slave_path().c_str(), 3500000), cmifare::OpenResult::kOpened);
  }
  void TearDown() override {
    session_.Close();
    SimulatedLine::TearDown();
  }

  cmifare::Outcome Seek() {
    uint8_t uid[10];
    int length;
    return session_.Seek(uid, &length);
  }

  cmifare::session::Session session_;
};

#endif  // CMIFARE_TESTS_SESSION_LINE_H
