// How long the card session waits: a reply window that sets the bound of
// each call, and a cancel that another thread sets, which ends a wait at
// once and sends nothing more; against the simulated card.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "session/session.h"
#include "simulator.h"
#include "support/clock.h"
#include "support/simulated_line.h"

namespace {

using cmifare::Outcome;
using namespace cmifare_tools;

const uint8_t kFactoryKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// No reply to commands `first` to `last`.
SimulatorOptions Silent(int first, int last) {
  SimulatorOptions options;
  for (int number = first; number <= last; ++number) {
    options.faults[number].push_back(Fault{Fault::kNoReply, 0, {}});
  }
  return options;
}

class SessionWait : public SimulatedLine {
 protected:
  void SetUp() override {
    SimulatedLine::SetUp();
    ASSERT_EQ(session_.Open(line_.slave_path().c_str(), 3500000), cmifare::OpenResult::kOpened);
  }
  void TearDown() override {
    if (canceller_.joinable()) canceller_.join();
    session_.Close();
    SimulatedLine::TearDown();
  }

  Outcome Seek() {
    uint8_t uid[10];
    int length;
    return session_.Seek(uid, &length);
  }
  // Cancels the session's calls `ms` from now, from another thread.
  void CancelAfter(int ms) {
    canceller_ = std::thread([this, ms] {
      usleep(ms * 1000);
      session_.Cancel(true);
    });
  }

  cmifare::session::Session session_;
  std::thread canceller_;
};

TEST_F(SessionWait, TheReplyWindowIsFiftyToFiveThousandMilliseconds) {
  EXPECT_EQ(session_.reply_window_ms(), 1000);
  for (const int refused : {-1, 0, 49, 5001}) {
    EXPECT_FALSE(session_.SetReplyWindowMs(refused)) << refused;
    EXPECT_EQ(session_.reply_window_ms(), 1000) << refused;
  }
  for (const int taken : {50, 5000}) {
    EXPECT_TRUE(session_.SetReplyWindowMs(taken)) << taken;
    EXPECT_EQ(session_.reply_window_ms(), taken);
  }
}

TEST_F(SessionWait, ACallOnASilentLineTakesAboutSixReplyWindows) {
  Serve(Card::FactoryFresh(), Silent(2, 10));
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_TRUE(session_.SetReplyWindowMs(100));
  const double start = Seconds();
  EXPECT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kNoReply);
  const double took = Seconds() - start;
  EXPECT_GE(took, 0.45);
  EXPECT_LT(took, 0.9) << "six windows of 100 ms";
}

TEST_F(SessionWait, ACancelEndsTheReplyWaitAtOnceAndNothingIsSentUntilItIsLifted) {
  Serve(Card::FactoryFresh(), Silent(2, 2));
  ASSERT_TRUE(session_.AllowCancel());
  ASSERT_EQ(Seek(), Outcome::kOk);
  CancelAfter(100);
  const double start = Seconds();
  EXPECT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kCancelled);
  EXPECT_LT(Seconds() - start, 0.5) << "the window is 1 s";
  uint8_t data[16];
  EXPECT_EQ(session_.Read(4, data), Outcome::kCancelled);
  EXPECT_EQ(session_.Confirm(), Outcome::kOk) << "nothing waits for proof";
  session_.Cancel(false);
  EXPECT_EQ(Seek(), Outcome::kOk);
  EXPECT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
  EXPECT_EQ(session_.Read(4, data), Outcome::kOk);
  EXPECT_EQ(CommandCount(), 5) << "seek, the lost authentication, seek, authentication, read";
}

TEST_F(SessionWait, ACancelEndsTheWaitForQuietAndTheProofOfAnswers) {
  Serve(Card::FactoryFresh(), Silent(4, 4));
  ASSERT_TRUE(session_.AllowCancel());
  ASSERT_TRUE(session_.SetReplyWindowMs(100));
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
  uint8_t data[16];
  ASSERT_EQ(session_.Read(4, data), Outcome::kOk);
  // The proof's authentication gets no reply; 0.3 s later the session is
  // waiting for the line to stay quiet 0.6 s.
  CancelAfter(300);
  const double start = Seconds();
  EXPECT_EQ(session_.Confirm(), Outcome::kCancelled);
  EXPECT_LT(Seconds() - start, 0.5);
  EXPECT_TRUE(session_.Unconfirmed(4)) << "the read is not proven";
  EXPECT_EQ(CommandCount(), 4);
}

}  // namespace
