// A silent reply window, IsSuccessRecv(1000) on a quiet line, measured
// alternately with the wait it replaced (a read and a poll of up to 1 ms,
// 1000 times): wall time, CPU time and voluntary context switches (the
// wake-ups) of each, as medians.
// usage: wait_bench [WINDOWS]   (default 5 of each)
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "cmifare.h"
#include "common/pty_node.h"
#include "support/test_nodes.h"

namespace {

struct Cost {
  double wall_s, cpu_ms;
  long wakeups;
};

double Seconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

Cost Measure(const std::function<void()> &window) {
  rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  const double start = Seconds();
  window();
  const double wall = Seconds() - start;
  getrusage(RUSAGE_THREAD, &after);
  const auto cpu = [](const rusage &usage) {
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  };
  return {wall, cpu(after) - cpu(before), after.ru_nvcsw - before.ru_nvcsw};
}

// The wait before: each poll a read and a pause of up to 1 ms.
void PollEveryMillisecond() {
  unsigned char received[1024];
  for (int poll_count = 0; poll_count < 1000; ++poll_count) {
    const int count = Api_ReadSerial(received, sizeof received);
    for (int i = 0; i < count; ++i) RxDecode(received[i]);
    pollfd port = {FD_COM, POLLIN, 0};
    poll(&port, 1, 1);
  }
}

Cost Median(std::vector<Cost> costs) {
  Cost median;
  const size_t middle = costs.size() / 2;
  std::sort(costs.begin(), costs.end(),
            [](const Cost &a, const Cost &b) { return a.wall_s < b.wall_s; });
  median.wall_s = costs[middle].wall_s;
  std::sort(costs.begin(), costs.end(),
            [](const Cost &a, const Cost &b) { return a.cpu_ms < b.cpu_ms; });
  median.cpu_ms = costs[middle].cpu_ms;
  std::sort(costs.begin(), costs.end(),
            [](const Cost &a, const Cost &b) { return a.wakeups < b.wakeups; });
  median.wakeups = costs[middle].wakeups;
  return median;
}

}  // namespace

int main(int argc, char **argv) {
  const int windows = argc > 1 ? atoi(argv[1]) : 5;
  cmifare_tools::PtyNode line;
  if (!line.Open(TestNode(2)) || Api_OpenSerial(2, 3500000) != 1) {
    fprintf(stderr, "cannot open the test line\n");
    return 1;
  }
  std::vector<Cost> now, before;
  int failures = 0;
  for (int i = 0; i < windows; ++i) {
    ClearPacket();
    now.push_back(Measure([&] { failures += IsSuccessRecv(1000) != -2; }));
    ClearPacket();
    before.push_back(Measure(PollEveryMillisecond));
  }
  Api_CloseSerial();
  const Cost a = Median(now), b = Median(before);
  printf("silent windows: %d of each, alternating; failures: %d\n", windows, failures);
  printf("IsSuccessRecv(1000)        wall %.3f s   CPU %6.2f ms   wake-ups %5ld\n", a.wall_s,
         a.cpu_ms, a.wakeups);
  printf("a poll every millisecond   wall %.3f s   CPU %6.2f ms   wake-ups %5ld\n", b.wall_s,
         b.cpu_ms, b.wakeups);
  return failures == 0 ? 0 : 1;
}
