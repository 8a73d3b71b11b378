// A test's own pseudo-terminal with the simulated reader module serving it
// on a thread, for code that opens the line by its path.
#ifndef CMIFARE_TESTS_SIMULATED_LINE_H
#define CMIFARE_TESTS_SIMULATED_LINE_H

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/pty_node.h"
#include "simulator.h"

class SimulatedLine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(line_.Open("")); }
  void TearDown() override { Stop(); }

  // Serves `card` until Stop.
  void Serve(const cmifare_tools::Card &card, cmifare_tools::SimulatorOptions options = {},
             bool card_present = true) {
    Stop();
    simulator_ = std::make_unique<cmifare_tools::Simulator>(
        cmifare_tools::ReaderModule(card, card_present), std::move(options));
    stop_ = false;
    peer_ = std::thread([this] { simulator_->Serve(line_.master(), stop_); });
  }
  void Stop() {
    if (!peer_.joinable()) return;
    stop_ = true;
    peer_.join();
  }
  const cmifare_tools::Card &CardNow() {
    Stop();
    return simulator_->module().card();
  }
  int CommandCount() {
    Stop();
    return simulator_->commands_seen();
  }

  cmifare_tools::PtyNode line_;
  std::unique_ptr<cmifare_tools::Simulator> simulator_;
  std::atomic<bool> stop_{false};
  std::thread peer_;
};

#endif  // CMIFARE_TESTS_SIMULATED_LINE_H
