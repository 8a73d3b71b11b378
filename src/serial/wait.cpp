#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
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

bool WaitCancel::Open() {
  if (fd_ == -1) fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd_ != -1;
}

void WaitCancel::Close() {
  if (fd_ != -1) close(fd_);
  fd_ = -1;
  cancelled_.store(false, std::memory_order_release);
}

void WaitCancel::Set(bool cancelled) {
  cancelled_.store(cancelled, std::memory_order_release);
  if (fd_ == -1) return;
  // The eventfd stays readable, and so wakes every poll, until it is read.
  uint64_t count = 1;
  const ssize_t moved =
      cancelled ? write(fd_, &count, sizeof count) : read(fd_, &count, sizeof count);
  (void)moved;  // a full counter is readable already; an empty one has nothing to read
}

bool Cancelled(const WaitCancel *cancel) {
  return cancel != nullptr && cancel->cancelled();
}

int PollPort(int port, const WaitCancel *cancel, int timeout_ms) {
  pollfd fds[2];
  nfds_t count = 0;
  if (port != -1) fds[count++] = {port, POLLIN, 0};
  if (cancel != nullptr && cancel->fd() != -1) fds[count++] = {cancel->fd(), POLLIN, 0};
  const int ready = poll(fds, count, timeout_ms);
  if (ready <= 0) return ready;
  return port != -1 && fds[0].revents != 0 ? 1 : 0;
}

InputWait::InputWait(int window_ms, const WaitCancel *cancel)
    : deadline_ns_(NowNs() + window_ms * kNsPerMs), cancel_(cancel) {}

bool InputWait::cancelled() const {
  return Cancelled(cancel_);
}

int InputWait::MillisecondsLeft() const {
  const long long left = deadline_ns_ - NowNs();
  return left <= 0 ? 0 : static_cast<int>((left + kNsPerMs - 1) / kNsPerMs);
}

void InputWait::Pause(int ms) {
  if (cancel_ == nullptr || cancel_->fd() == -1) {
    usleep(static_cast<useconds_t>(ms) * 1000);
    return;
  }
  PollPort(-1, cancel_, ms);
}

bool InputWait::After(int bytes_read) {
  if (cancelled()) return false;
  if (woke_for_input_ && bytes_read == 0) readiness_unreliable_ = true;
  woke_for_input_ = false;
  int left = MillisecondsLeft();
  if (left == 0) return false;
  if (FD_COM == -1) {  // nothing can arrive: sleep out the window
    Pause(left);
    return false;
  }
  if (readiness_unreliable_) {
    Pause(kUnreliablePauseMs);
    return MillisecondsLeft() > 0;
  }
  int ready;
  // A signal cuts the wait short: wait again for the time left. A cancel
  // wakes it with the port not ready; the next call sees it.
  while ((ready = PollPort(FD_COM, cancel_, left)) < 0 && errno == EINTR) {
    left = MillisecondsLeft();
    if (left == 0) return false;
  }
  woke_for_input_ = ready > 0;
  return woke_for_input_ || MillisecondsLeft() > 0;
}

}  // namespace cmifare
