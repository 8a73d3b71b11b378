// Round trip of readMifareCard against the simulated reader on a pty,
// measured alternately with a minimal exchange of the same bytes over the
// same line and peer that waits with poll(2): median and 99th percentile of
// each, and their ratio. Wire time of 9 + 25 bytes at 3.5 Mbit/s 8N1: 97 us.
// usage: roundtrip_bench [ROUND_TRIPS]   (default 2000)
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "cmifare.h"
#include "common/pty_node.h"
#include "simulator.h"
#include "support/fake_jni.h"
#include "support/test_nodes.h"

namespace {

double Microseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

// The same request, and a wait for the 25-byte reply that wakes on input.
bool MinimalExchange() {
  static const unsigned char kRequest[] = {0x1E, 0x00, 0x09, 0x05, 0x00, 0xFF, 0x35, 0x04, 0x64};
  if (write(FD_COM, kRequest, sizeof kRequest) != sizeof kRequest) return false;
  unsigned char reply[64];
  size_t got = 0;
  while (got < 25) {
    pollfd port = {FD_COM, POLLIN, 0};
    if (poll(&port, 1, 1000) <= 0) return false;
    const ssize_t count = read(FD_COM, reply + got, sizeof reply - got);
    if (count > 0) got += static_cast<size_t>(count);
  }
  return true;
}

struct Figures {
  double median, p99;
};

Figures Summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char **argv) {
  using namespace cmifare_tools;
  const int round_trips = argc > 1 ? atoi(argv[1]) : 2000;
  PtyNode line;
  if (!line.Open(TestNode(2)) || Api_OpenSerial(2, 3500000) != 1) {
    fprintf(stderr, "cannot open the test line\n");
    return 1;
  }
  // A card, selected and with sector 1 authenticated, answering at once.
  Simulator simulator(ReaderModule(Card::FactoryFresh(), true), SimulatorOptions{});
  std::atomic<bool> stop{false};
  std::thread peer([&] { simulator.Serve(line.master(), stop); });

  FakeJni jni;
  FakeArray key(std::vector<jbyte>(6, -1));
  FakeArray block(16);
  int failures = 0;
  if (Java_android_zarn_Cmifare_seek(jni.env(), nullptr, block.handle()) != 1) ++failures;
  if (Java_android_zarn_Cmifare_verifyMifareCard(jni.env(), nullptr, 1, 0x60, key.handle(), 6) !=
      0) {
    ++failures;
  }
  std::vector<double> library, minimal;
  for (int i = 0; i < round_trips; ++i) {
    double start = Microseconds();
    if (Java_android_zarn_Cmifare_readMifareCard(jni.env(), nullptr, 4, block.handle()) != 16) {
      ++failures;
    }
    library.push_back(Microseconds() - start);
    start = Microseconds();
    if (!MinimalExchange()) ++failures;
    minimal.push_back(Microseconds() - start);
  }
  stop = true;
  peer.join();
  Api_CloseSerial();

  const Figures ours = Summarize(library), floor = Summarize(minimal);
  printf("round trips: %d each, alternating; failures: %d\n", round_trips, failures);
  printf("readMifareCard    median %8.1f us   p99 %8.1f us\n", ours.median, ours.p99);
  printf("minimal exchange  median %8.1f us   p99 %8.1f us\n", floor.median, floor.p99);
  printf("ratio             median %8.2f      p99 %8.2f\n", ours.median / floor.median,
         ours.p99 / floor.p99);
  printf("wire time of 9 + 25 bytes at 3.5 Mbit/s 8N1: 97.1 us\n");
  return failures == 0 ? 0 : 1;
}
