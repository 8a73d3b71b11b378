// Four threads call the library at once against the simulated reader,
// against its contract of one call at a time. Their results are not judged;
// memory is: no call may read or write outside a buffer, whatever the
// others do meanwhile (AddressSanitizer in the sanitized build, the guard
// bytes around every array everywhere).
#include <poll.h>
#include <time.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "simulator.h"
#include "support/card_line.h"

namespace {

// The workers' waits end at once, so that the replies the threads take from
// each other cost microseconds instead of a second each.
thread_local bool hurried = false;

}  // namespace

extern "C" int poll(pollfd *fds, nfds_t count, int timeout_ms) {
  const timespec zero = {0, 0}, wait = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  return ppoll(fds, count, hurried ? &zero : timeout_ms < 0 ? nullptr : &wait, nullptr);
}

namespace {

constexpr int kThreads = 4;
constexpr int kCallsPerThread = 10000;

class Stress : public CardLine {};

// One thread's mixed calls; returns how many arrays came back damaged.
int MixedCalls(unsigned seed) {
  hurried = true;
  std::mt19937 random(seed);
  FakeJni jni;
  FakeArray uid(8), key(std::vector<jbyte>(6, -1)), block(16), data(16, 0x11);
  const unsigned char reply[] = {0x1E, 0x00, 0x09, 0x05, 0x00, 0x01, 0x34, 0x01, 0x62};
  int damaged = 0;
  for (int call = 0; call < kCallsPerThread; ++call) {
    switch (random() % 8) {
      case 0:
        Java_android_zarn_Cmifare_seek(jni.env(), nullptr, uid.handle());
        break;
      case 1:
        Java_android_zarn_Cmifare_verifyMifareCard(jni.env(), nullptr, 1, 0x60, key.handle(), 6);
        break;
      case 2:
        Java_android_zarn_Cmifare_readMifareCard(jni.env(), nullptr, 4, block.handle());
        break;
      case 3:
        Java_android_zarn_Cmifare_writeMifareCard(jni.env(), nullptr, 4, data.handle(), 16);
        break;
      case 4:
        for (unsigned char byte : reply) RxDecode(byte);
        break;
      case 5:
        ClearPacket();
        break;
      case 6:
        IsSuccessRecv(static_cast<int>(random() % 3));
        break;
      default:
        SentPacket(5, 0x30, reply, static_cast<int>(random() % sizeof reply));
        break;
    }
  }
  for (const FakeArray *array : {&uid, &key, &block, &data}) damaged += array->guard_damaged;
  return damaged;
}

TEST_F(Stress, FourThreadsAtOnceDamageNoMemory) {
  using namespace cmifare_tools;
  Simulator simulator(ReaderModule(Card::FactoryFresh(), true), {});
  std::atomic<bool> stop{false};
  std::thread module([&] { simulator.Serve(line_.master(), stop); });
  std::vector<std::thread> threads;
  std::atomic<int> damaged{0};
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&damaged, thread] { damaged += MixedCalls(1234u + thread); });
  }
  for (std::thread &thread : threads) thread.join();
  stop = true;
  module.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_GE(MsgLen, 0);
  EXPECT_LE(MsgLen, static_cast<int>(sizeof MsgBuf));
  EXPECT_GT(simulator.commands_seen(), 0) << "the calls reached the module";
}

}  // namespace
