// How long the card session waits: a reply window that sets the bound of
// each call, and a cancel that another thread sets, which ends a wait at
// once and sends nothing more; against the simulated card.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "card/exchange.h"
#include "cmifare.h"
#include "protocol/protocol_internal.h"
#include "session/session.h"
#include "simulator.h"
#include "support/clock.h"
#include "support/session_line.h"

// The polls and reads of the test's own thread, counted; they still do
// what they are asked.
thread_local bool counting = false;
thread_local int polls = 0;
thread_local int reads = 0;

extern "C" int poll(pollfd *fds, nfds_t count, int timeout_ms) {
  polls += counting;
  const timespec wait = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  return ppoll(fds, count, timeout_ms < 0 ? nullptr : &wait, nullptr);
}

extern "C" ssize_t read(int fd, void *bytes, size_t length) {
  reads += counting;
  return static_cast<ssize_t>(syscall(SYS_read, fd, bytes, length));
}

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

class SessionWait : public SessionLine {
 protected:
  void TearDown() override {
    if (canceller_.joinable()) canceller_.join();
    SessionLine::TearDown();
  }
  // Cancels the session's calls `ms` from now, from another thread.
  void CancelAfter(int ms) {
    canceller_ = std::thread([this, ms] {
      usleep(ms * 1000);
      session_.Cancel(true);
    });
  }
  void CancelAfter(int ms, cmifare::WaitCancel *cancel) {
    canceller_ = std::thread([cancel, ms] {
      usleep(ms * 1000);
      cancel->Set(true);
    });
  }
  // Seconds on the wall clock and of this thread's CPU that a wait for a
  // frame of `window_ms` takes, cancellable by `cancel`.
  std::pair<double, double> AwaitFrame(int window_ms, cmifare::WaitCancel *cancel,
                                       bool *cancelled) {
    cmifare::FrameWatch watch;
    watch.cancel = cancel;
    const double wall = Seconds(), cpu = Seconds(CLOCK_THREAD_CPUTIME_ID);
    EXPECT_FALSE(cmifare::AwaitFrame(window_ms, &watch));
    *cancelled = watch.cancelled;
    return {Seconds() - wall, Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu};
  }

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

TEST_F(SessionWait, ACancellableWaitOnAPortThatYieldsNothingStillSleepsOutItsWindow) {
  cmifare::WaitCancel cancel;
  ASSERT_TRUE(cancel.Open());
  session_.Close();
  const struct {
    const char *port;
    int fd;
  } kPorts[] = {
      {"always readable, never a byte", open("/dev/null", O_RDWR)},
      {"closed", -1},
  };
  for (const auto &port : kPorts) {
    FD_COM = port.fd;
    bool cancelled;
    const auto [wall, cpu] = AwaitFrame(200, &cancel, &cancelled);
    EXPECT_GE(wall, 0.2) << port.port;
    EXPECT_LT(cpu, 0.1) << port.port << ": the wait spun";
    EXPECT_FALSE(cancelled) << port.port;
    CancelAfter(50, &cancel);
    EXPECT_LT(AwaitFrame(1000, &cancel, &cancelled).first, 0.5) << port.port;
    EXPECT_TRUE(cancelled) << port.port;
    canceller_.join();
    cancel.Set(false);
    Api_CloseSerial();
  }
  cancel.Close();
}

TEST_F(SessionWait, AWaitCancelledBeforeItBeginsReadsOnceAndPollsNever) {
  cmifare::WaitCancel cancel;
  ASSERT_TRUE(cancel.Open());
  cancel.Set(true);
  bool cancelled;
  counting = true;
  polls = reads = 0;
  EXPECT_LT(AwaitFrame(1000, &cancel, &cancelled).first, 0.1);
  counting = false;
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(reads, 1) << "a cancelled window would otherwise spin through its reads";
  EXPECT_EQ(polls, 0);
  cancel.Close();
}

TEST_F(SessionWait, ACancelEndsTheDrainOfALineThatNeverGoesQuiet) {
  cmifare::WaitCancel cancel;
  ASSERT_TRUE(cancel.Open());
  std::atomic<bool> babbling{true};
  // As fast as the line takes it: each wait for quiet finds bytes waiting.
  fcntl(line_.master(), F_SETFL, fcntl(line_.master(), F_GETFL) | O_NONBLOCK);
  std::thread peer([this, &babbling] {
    const uint8_t noise[64] = {0x55};
    while (babbling) {
      if (write(line_.master(), noise, sizeof noise) < 0 && errno != EAGAIN) break;
    }
  });
  // The clock starts before the canceller does, so that however late the
  // canceller's thread is scheduled, the drain cannot honestly end sooner.
  const double start = Seconds();
  CancelAfter(100, &cancel);
  cmifare::card::DrainUntilQuiet(600, 2000, nullptr, &cancel);
  const double took = Seconds() - start;
  babbling = false;
  peer.join();
  EXPECT_GE(took, 0.1);
  EXPECT_LT(took, 0.5) << "the noise would keep it draining 2 s";
  cancel.Close();
}

// The descriptors this process has open.
int OpenDescriptors() {
  int count = 0;
  DIR *folder = opendir("/proc/self/fd");
  while (readdir(folder) != nullptr) ++count;
  closedir(folder);
  return count;
}

TEST_F(SessionWait, ClosingTheSessionClosesItsCancelEventWithTheLine) {
  session_.Close();
  const int before = OpenDescriptors();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(session_.Open(line_.slave_path().c_str(), 3500000), cmifare::OpenResult::kOpened);
    ASSERT_TRUE(session_.AllowCancel());
    ASSERT_TRUE(session_.AllowCancel()) << "a second time, with the one it has";
    EXPECT_EQ(OpenDescriptors(), before + 2) << "the line and the eventfd";
    session_.Close();
    EXPECT_EQ(OpenDescriptors(), before) << "round " << round;
  }
}

TEST_F(SessionWait, AClosedSessionIsNoLongerCancelled) {
  Serve(Card::FactoryFresh());
  ASSERT_TRUE(session_.AllowCancel());
  session_.Cancel(true);
  EXPECT_EQ(Seek(), Outcome::kCancelled);
  session_.Close();
  ASSERT_EQ(session_.Open(line_.slave_path().c_str(), 3500000), cmifare::OpenResult::kOpened);
  ASSERT_TRUE(session_.AllowCancel());
  EXPECT_EQ(Seek(), Outcome::kOk);
}

}  // namespace
