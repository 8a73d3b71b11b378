// Pieces of the serial layer that the layers above use but do not export.
#ifndef CMIFARE_SERIAL_INTERNAL_H
#define CMIFARE_SERIAL_INTERNAL_H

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

// The waits between the reads of one reply window. Each wait sleeps until
// input is there or the window's deadline passes, so that a reply is taken
// the moment it arrives and a silent line costs a few wake-ups, not one per
// millisecond. A port that reports input but then yields none (the peer hung
// up, end of file, a descriptor that is always ready) would turn the read
// loop into a busy loop: from then on each wait sleeps 1 ms.
class InputWait {
 public:
  // The window ends `window_ms` from now, on the monotonic clock.
  explicit InputWait(int window_ms);

  // Waits after a read of the port that got `bytes_read` bytes. Returns
  // false once the window has passed with nothing more to read.
  bool After(int bytes_read);

 private:
  // Whole milliseconds left in the window, rounded up; 0 when it has passed.
  int MillisecondsLeft() const;

  long long deadline_ns_;
  bool woke_for_input_ = false;
  bool readiness_unreliable_ = false;
};

}  // namespace cmifare

#endif  // CMIFARE_SERIAL_INTERNAL_H
