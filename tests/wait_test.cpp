// The reply wait wakes as soon as input is there, sleeps while none comes,
// and never spins: a line that reports input but yields none still takes
// its whole window asleep.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cmifare.h"
#include "simulator.h"
#include "support/clock.h"
#include "support/fake_jni.h"
#include "support/peer_line.h"

// The library's pauses and waits on the test's own thread, counted; both
// still wait as asked.
thread_local bool counting = false;
int sleeps = 0;
int waits = 0;

extern "C" int usleep(useconds_t microseconds) {
  sleeps += counting;
  const timespec pause = {static_cast<time_t>(microseconds / 1000000),
                          static_cast<long>(microseconds % 1000000) * 1000};
  return nanosleep(&pause, nullptr);
}

extern "C" int poll(pollfd *fds, nfds_t count, int timeout_ms) {
  waits += counting;
  const timespec wait = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  return ppoll(fds, count, timeout_ms < 0 ? nullptr : &wait, nullptr);
}

namespace {

// Wall-clock and CPU seconds of `call`, made on this thread.
template <typename Call>
std::pair<double, double> Timed(Call call) {
  const double wall = Seconds(CLOCK_MONOTONIC), cpu = Seconds(CLOCK_THREAD_CPUTIME_ID);
  call();
  return {Seconds(CLOCK_MONOTONIC) - wall, Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu};
}

// A window of 1000 polls, most of it asleep.
void ExpectWholeWindowWithoutSpinning(std::pair<double, double> wall_and_cpu) {
  EXPECT_GE(wall_and_cpu.first, 1.0);
  EXPECT_LT(wall_and_cpu.first, 3.0);
  EXPECT_LT(wall_and_cpu.second, 0.3) << "the wait spun on the CPU";
}

TEST(ReplyWait, DescriptorThatIsAlwaysReadableTakesTheWholeWindowAsleep) {
  FD_COM = open("/dev/null", O_RDWR);
  ASSERT_NE(FD_COM, -1);
  int result = 0;
  ExpectWholeWindowWithoutSpinning(Timed([&] { result = IsSuccessRecv(1000); }));
  EXPECT_EQ(result, -2);

  FakeJni jni;
  FakeArray out(16);
  ExpectWholeWindowWithoutSpinning(Timed([&] {
    result = Java_android_zarn_Cmifare_readMifareCard(jni.env(), nullptr, 4, out.handle());
  }));
  EXPECT_EQ(result, -2);
  Api_CloseSerial();
}

class QuietPeer : public PeerLine {};

TEST_F(QuietPeer, SilentWindowWakesAFewTimesNotEveryMillisecond) {
  OpenPort();
  ClearPacket();
  sleeps = waits = 0;
  counting = true;
  EXPECT_EQ(IsSuccessRecv(200), -2);
  counting = false;
  EXPECT_LE(waits, 5);
  EXPECT_EQ(sleeps, 0);
}

TEST_F(QuietPeer, ReplyAFewMillisecondsLateIsTakenWithoutASleep) {
  OpenPort();
  std::thread module([this] {
    ReadUpTo(line_.master(), 9);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PeerSends("1E 00 19 05 00 01 35 01 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 6B");
  });
  FakeJni jni;
  FakeArray out(16);
  sleeps = waits = 0;
  counting = true;
  EXPECT_EQ(Java_android_zarn_Cmifare_readMifareCard(jni.env(), nullptr, 4, out.handle()), 16);
  counting = false;
  EXPECT_EQ(sleeps, 0) << "each wait ends when input is there";
  EXPECT_LE(waits, 3);
  module.join();
}

class HangingUpPeer : public PeerLine {};

TEST_F(HangingUpPeer, HangUpInTheMiddleOfAReplyTakesTheWholeWindowAsleep) {
  using namespace cmifare_tools;
  OpenPort();
  SimulatorOptions options;
  options.faults[1].push_back(Fault{Fault::kHangUp, 0, {}});
  Simulator simulator(ReaderModule(Card::FactoryFresh(), true), options);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    if (simulator.Serve(line_.master(), stop)) line_.HangUp();
  });

  FakeJni jni;
  FakeArray out(16);
  int result = 0;
  ExpectWholeWindowWithoutSpinning(
      Timed([&] { result = Java_android_zarn_Cmifare_seek(jni.env(), nullptr, out.handle()); }));
  EXPECT_EQ(result, -2);
  EXPECT_EQ(MsgLen, 0);
  EXPECT_EQ(PacketLen, 0);
  peer.join();

  // A new line under the same node: opening again is all it takes.
  ASSERT_TRUE(line_.Open(TestNode(kReaderPort)));
  OpenPort();
  PeerSends("1E 00 0D 05 00 01 30 80 DE AD BE EF 19");
  EXPECT_EQ(Java_android_zarn_Cmifare_seek(jni.env(), nullptr, out.handle()), 128);
}

}  // namespace
