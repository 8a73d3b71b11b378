// The tool waiting for a card that never comes: `cmifare --wait=SECONDS
// seek` against the simulator with no card in its field, run RUNS times.
// For each run, the tool's processor time (user and system, from wait4)
// against the time it waited, as a share of one core (goal: under 1 %), and
// the seeks a second the simulator saw; then the median share.
// usage: card_wait_bench [SECONDS [RUNS]]   (default 3 s, 5 runs)
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/tool_run.h"

namespace {

size_t CommandsIn(const std::string &trace) {
  std::ifstream file(trace);
  size_t commands = 0;
  for (std::string line; std::getline(file, line);) {
    commands += line.find(" cmd ") != std::string::npos;
  }
  return commands;
}

}  // namespace

int main(int argc, char **argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 3;
  const int runs = argc > 2 ? atoi(argv[2]) : 5;
  if (seconds < 1 || runs < 1) {
    fputs("usage: card_wait_bench [SECONDS [RUNS]]\n", stderr);
    return 2;
  }
  char folder[] = "/tmp/card_wait_benchXXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string node = std::string(folder) + "/ttyMT2";
  std::vector<double> shares;
  for (int run = 0; run < runs; ++run) {
    const std::string trace = std::string(folder) + "/sim" + std::to_string(run) + ".trace";
    ToolRun waited{};
    {
      // The simulator on a node of its own, with no card, tracing what it sees.
      const ReadyProgram simulator(CMIFARE_SIM, {"--node", node, "--no-card", "--trace", trace});
      if (!simulator.ready()) {
        fputs("card_wait_bench: the simulator did not start\n", stderr);
        return 1;
      }
      waited =
          RunTool(CMIFARE_TOOL, {"--device", node, "--wait=" + std::to_string(seconds), "seek"});
    }
    if (waited.status != 1) {
      fprintf(stderr, "card_wait_bench: the wait ended with %d: %s", waited.status,
              waited.err.c_str());
      return 1;
    }
    const double polls_per_second = static_cast<double>(CommandsIn(trace)) / waited.seconds;
    shares.push_back(100 * waited.cpu_seconds / waited.seconds);
    printf("run %d: %.3f s waited, %.1f ms of processor time: %.3f %% of one core; %.1f seeks/s\n",
           run + 1, waited.seconds, waited.cpu_seconds * 1e3, shares.back(), polls_per_second);
    unlink(trace.c_str());
  }
  rmdir(folder);
  std::sort(shares.begin(), shares.end());
  printf("median: %.3f %% of one core (goal: under 1 %%)\n", shares[shares.size() / 2]);
  return 0;
}
