#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "cmifare.h"
#include "serial/serial_internal.h"

namespace cmifare {

namespace {

constexpr int kUnreliablePauseMs = 1;

}  // namespace

long long NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

InputWait::InputWait(int window_ms) : deadline_ns_(NowNs() + window_ms * kNsPerMs) {}

int InputWait::MillisecondsLeft() const {
  const long long left = deadline_ns_ - NowNs();
  return left <= 0 ? 0 : static_cast<int>((left + kNsPerMs - 1) / kNsPerMs);
}

bool InputWait::After(int bytes_read) {
  if (woke_for_input_ && bytes_read == 0) readiness_unreliable_ = true;
  woke_for_input_ = false;
  int left = MillisecondsLeft();
  if (left == 0) return false;
  if (FD_COM == -1) {  // nothing can arrive: sleep out the window
    usleep(static_cast<useconds_t>(left) * 1000);
    return false;
  }
  if (readiness_unreliable_) {
    usleep(kUnreliablePauseMs * 1000);
    return MillisecondsLeft() > 0;
  }
  pollfd port = {FD_COM, POLLIN, 0};
  int ready;
  // A signal cuts the wait short: wait again for the time left.
  while ((ready = poll(&port, 1, left)) < 0 && errno == EINTR) {
    left = MillisecondsLeft();
    if (left == 0) return false;
  }
  woke_for_input_ = ready > 0;
  return woke_for_input_ || MillisecondsLeft() > 0;
}

}  // namespace cmifare
