// Clocks for the tests that check a window of about a second.
#ifndef CMIFARE_TESTS_CLOCK_H
#define CMIFARE_TESTS_CLOCK_H

#include <time.h>

inline double Seconds(clockid_t clock = CLOCK_MONOTONIC) {
  timespec now;
  clock_gettime(clock, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

#endif  // CMIFARE_TESTS_CLOCK_H
