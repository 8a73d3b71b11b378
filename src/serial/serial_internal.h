// Pieces of the serial layer that the layers above use but do not export.
#ifndef CMIFARE_SERIAL_INTERNAL_H
#define CMIFARE_SERIAL_INTERNAL_H

#include <atomic>

namespace cmifare {

constexpr int kPortCount = 4;

// The device node of each port index; the one place that names them.
extern const char *const kPortNodes[kPortCount];

// How opening a port by its device path went.
enum class OpenResult {
  kOpened,
  kNodeNotOpened,      // open(2) failed: errno tells why; FD_COM is -1
  kAttributesUnread,   // not a terminal, or its attributes cannot be read
  kRateRefused,        // the rate is not in the rate table
  kAttributesRefused,  // the raw attributes were not applied
};

// Opens `path` as the port, as Api_OpenSerial opens a port's node, and
// prints nothing. The port stays open (in FD_COM) whenever the node opened.
OpenResult OpenSerialPath(const char *path, int baud);

constexpr long long kNsPerMs = 1000000;

// Nanoseconds on the monotonic clock.
long long NowNs();

// Lets another thread cut short the waits of one user of the port: a flag,
// which the waits and the exchanges read at no cost, and an eventfd, which
// each wait polls beside the port so that setting the flag wakes it; a clean
// exchange still costs one poll. Constant-initialised, so that one can live
// in static storage; without Open, nothing can be cancelled.
class WaitCancel {
 public:
  constexpr WaitCancel() = default;

  // Makes the eventfd; false when no descriptor can be had.
  bool Open();
  void Close();
  // From any thread: cancelled, every wait ends at once and ends so until
  // the flag is set back.
  void Set(bool cancelled);
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // The eventfd, or -1 before Open.
  int fd() const { return fd_; }

 private:
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
};

// The waits between the reads of one reply window. Each wait sleeps until
// input is there or the window's deadline passes, so that a reply is taken
// the moment it arrives and a silent line costs a few wake-ups, not one per
// millisecond. A port that reports input but then yields none (the peer hung
// up, end of file, a descriptor that is always ready) would turn the read
// loop into a busy loop: from then on each wait sleeps 1 ms.
class InputWait {
 public:
  // The window ends `window_ms` from now, on the monotonic clock; `cancel`,
  // when not null, may end it sooner.
  explicit InputWait(int window_ms, const WaitCancel *cancel = nullptr);

  // Waits after a read of the port that got `bytes_read` bytes. Returns
  // false once the window has passed with nothing more to read, or the wait
  // was cancelled.
  bool After(int bytes_read);
  bool cancelled() const;

 private:
  // Whole milliseconds left in the window, rounded up; 0 when it has passed.
  int MillisecondsLeft() const;
  // Sleeps `ms`, or less when cancelled meanwhile.
  void Pause(int ms);

  long long deadline_ns_;
  const WaitCancel *cancel_;
  bool woke_for_input_ = false;
  bool readiness_unreliable_ = false;
};

// Whether `cancel` is there and set.
bool Cancelled(const WaitCancel *cancel);

// One poll of `port` (skipped when -1) and of the eventfd of `cancel` (when
// not null and open) for input, for at most `timeout_ms`: 1 when the port is
// ready, 0 when it is not (the time passed, or the eventfd woke it), -1 on
// an error, errno telling which.
int PollPort(int port, const WaitCancel *cancel, int timeout_ms);

}  // namespace cmifare

#endif  // CMIFARE_SERIAL_INTERNAL_H
