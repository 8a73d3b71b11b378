// A whole-card dump of factory-fresh 1K and 4K cards through the
// command-line tool's code, key discovery and the card's size included: one
// pass, a sector's key found and its blocks read while it is open (1K: 16
// authentications and 64 reads; 4K: 40 and 256), and the two exchanges
// that confirm what was read. Measured alternately with the same reads and
// authentications through a minimal exchange that waits with poll(2), on
// the same pty and simulator: median of each, and of the ratio of each pair.
// usage: dump_bench [DUMPS]   (default 100)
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
#include "command_line/invocation.h"
#include "simulator.h"

namespace {

using namespace cmifare_cli;

double Milliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

std::vector<uint8_t> Frame(uint8_t command, const std::vector<uint8_t> &payload) {
  const uint8_t header[] = {0x1E, 0x00,   static_cast<uint8_t>(payload.size() + 8), 0x05, 0x00,
                            0xFF, command};
  std::vector<uint8_t> frame(header, header + sizeof header);
  for (uint8_t byte : payload) frame.push_back(byte);
  unsigned sum = 0;
  for (uint8_t byte : frame) sum += byte;
  frame.push_back(static_cast<uint8_t>(sum));
  return frame;
}

// Sends `request` and waits, on input only, for a reply of `length` bytes.
bool MinimalExchange(const std::vector<uint8_t> &request, size_t length) {
  if (write(FD_COM, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  uint8_t reply[64];
  size_t got = 0;
  while (got < length) {
    pollfd port = {FD_COM, POLLIN, 0};
    if (poll(&port, 1, 1000) <= 0) return false;
    const ssize_t count = read(FD_COM, reply + got, sizeof reply - got);
    if (count > 0) got += static_cast<size_t>(count);
  }
  return true;
}

bool MinimalDump(const cmifare_tools::Geometry &geometry) {
  using cmifare_tools::Geometry;
  for (int sector = 0; sector < geometry.sectors(); ++sector) {
    const std::vector<uint8_t> key = {
        static_cast<uint8_t>(sector), 0x60, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (!MinimalExchange(Frame(0x34, key), 9)) return false;
    for (int block = Geometry::FirstBlock(sector); block <= Geometry::TrailerOf(sector); ++block) {
      if (!MinimalExchange(Frame(0x35, {static_cast<uint8_t>(block)}), 25)) return false;
    }
  }
  return true;
}

double Median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Dumps a factory-fresh card of `size` `dumps` times each way; false on a
// failure.
bool Measure(const char *size, int dumps) {
  cmifare_tools::Geometry geometry;
  cmifare_tools::Geometry::FromName(size, &geometry);
  cmifare_tools::PtyNode line;
  if (!line.Open("")) {
    fprintf(stderr, "cannot open a pseudo-terminal\n");
    return false;
  }
  cmifare_tools::Simulator simulator(
      cmifare_tools::ReaderModule(cmifare_tools::Card::FactoryFresh(geometry), true), {});
  std::atomic<bool> stop{false};
  std::thread peer([&] { simulator.Serve(line.master(), stop); });

  Options options;
  options.device = line.slave_path();
  options.quiet = true;
  FILE *nowhere = fopen("/dev/null", "w");
  Output output(nowhere, false, true);
  Invocation run(options, output);
  std::vector<uint8_t> uid;
  std::vector<Key> candidates;
  int failures = 0;
  if (!run.Open() || run.reader.Seek(&uid) != Outcome::kOk || !run.CandidateKeys({}, &candidates)) {
    fprintf(stderr, "no card on the simulated line\n");
    ++failures;
  }
  // With the two authentications that confirm what was read: after sector
  // 0, whose block 0 gives the size, and at the end.
  const int expected = geometry.sectors() + geometry.blocks() + 2;
  // Each dump is paired with the minimal one after it, and the pair's ratio
  // taken: the machine's load drifts less within a pair than over the run.
  std::vector<double> tool, minimal, ratios;
  for (int i = 0; i < dumps && failures == 0; ++i) {
    KeyMap map;
    CardImage image;
    run.options.geometry = cmifare_tools::Geometry();  // found again every time
    const int exchanges = run.reader.exchanges();
    double start = Milliseconds();
    if (run.WalkCard(candidates, true, &map, &image) != kDone ||
        !image.IncompleteSectors().empty() || run.reader.exchanges() - exchanges != expected) {
      ++failures;
    }
    tool.push_back(Milliseconds() - start);
    start = Milliseconds();
    if (!MinimalDump(geometry)) ++failures;
    minimal.push_back(Milliseconds() - start);
    ratios.push_back(tool.back() / minimal.back());
  }
  stop = true;
  peer.join();
  fclose(nowhere);
  if (failures != 0) {
    fprintf(stderr, "%s: %d failures\n", size, failures);
    return false;
  }
  printf("%s card (%d authentications, %d reads), %d dumps each way, alternating\n", size,
         geometry.sectors(), geometry.blocks(), dumps);
  printf("  tool's dump        median %7.2f ms\n", Median(tool));
  printf("  minimal exchanges  median %7.2f ms\n", Median(minimal));
  printf("  ratio of each pair  median %7.2f\n", Median(ratios));
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const int dumps = argc > 1 ? atoi(argv[1]) : 100;
  const bool one_k = Measure("1k", dumps);
  const bool four_k = Measure("4k", dumps / 4 > 0 ? dumps / 4 : 1);
  return one_k && four_k ? 0 : 1;
}
