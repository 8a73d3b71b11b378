// The four card commands with arbitrary Java arguments, through the fake
// JNIEnv, against an arbitrary reply stream waiting in the line. Whatever
// arrives, nothing is written outside the Java array, the elements are
// handed back once in mode 0, the frame sent is the command's own (or none
// when the arguments are refused), and the result is a documented one.
//
// The line is served from memory through read(2) and write(2) on the port's
// descriptor, the calls the library makes, so that an input costs no system
// call; one input in two with bit 5 of its first byte set uses a real socket
// pair instead.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "cmifare.h"
#include "support/fake_jni.h"

// The reply window is at most 1000 reads over one second. While a command
// runs, a wait returns at once and the monotonic clock runs 50 ms a reading,
// so that a stream without a reply costs a few reads, not a second; the data
// itself is all in the line before the command starts.
namespace {
bool compress_time = false;
long long clock_skew_ns = 0;

// The line in memory: what the module sends, and what the port wrote.
struct MemoryLine {
  int fd = -1;
  const uint8_t *stream = nullptr;
  size_t left = 0;
  std::vector<uint8_t> sent;
} memory;
}  // namespace

extern "C" int poll(pollfd *fds, nfds_t count, int timeout_ms) {
  if (compress_time && memory.fd >= 0) return 0;  // nothing more will arrive: all is waiting
  const timespec zero = {0, 0};
  const timespec wait = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  return ppoll(fds, count, compress_time ? &zero : timeout_ms < 0 ? nullptr : &wait, nullptr);
}

extern "C" int clock_gettime(clockid_t clock, timespec *now) {
  using ClockGettime = int (*)(clockid_t, timespec *);
  static const ClockGettime real =
      reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, now);
  if (!compress_time || clock != CLOCK_MONOTONIC || result != 0) return result;
  clock_skew_ns += 50000000;
  const long long ns = now->tv_nsec + clock_skew_ns;
  now->tv_sec += static_cast<time_t>(ns / 1000000000);
  now->tv_nsec = static_cast<long>(ns % 1000000000);
  return 0;
}

extern "C" ssize_t read(int fd, void *out, size_t length) {
  if (fd != memory.fd || fd < 0) return syscall(SYS_read, fd, out, length);
  const size_t got = std::min(length, memory.left);
  if (got == 0) {
    errno = EAGAIN;
    return -1;
  }
  memcpy(out, memory.stream, got);
  memory.stream += got;
  memory.left -= got;
  return static_cast<ssize_t>(got);
}

extern "C" ssize_t write(int fd, const void *data, size_t length) {
  if (fd != memory.fd || fd < 0) return syscall(SYS_write, fd, data, length);
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  memory.sent.insert(memory.sent.end(), bytes, bytes + length);
  return static_cast<ssize_t>(length);
}

extern "C" int usleep(useconds_t microseconds) {
  const timespec wait = {static_cast<time_t>(microseconds / 1000000),
                         static_cast<long>(microseconds % 1000000) * 1000};
  return compress_time ? 0 : nanosleep(&wait, nullptr);
}

namespace {

void Require(bool holds) {
  if (!holds) abort();
}

enum Command { kSeek, kVerify, kRead, kWrite };
constexpr uint8_t kCommandCode[] = {0x30, 0x34, 0x35, 0x36};
constexpr size_t kHeader = 15;  // bytes of the input that choose the arguments
constexpr int kLargestArray = 1100;

struct Arguments {
  Command command;
  bool null_array;
  bool refuse_elements;
  size_t length;
  jint n;
  jint selector1, selector2;
};

int32_t Int32At(const uint8_t *data) {
  return static_cast<int32_t>(static_cast<uint32_t>(data[0]) | data[1] << 8 | data[2] << 16 |
                              static_cast<uint32_t>(data[3]) << 24);
}

// Byte 0 picks the command and the array's fate, bytes 1-2 its length,
// bytes 3-6 n (or, with bit 4 set, n near the length), then the selectors.
Arguments ArgumentsFrom(const uint8_t *data) {
  Arguments a;
  a.command = static_cast<Command>(data[0] & 3);
  a.null_array = data[0] & 4;
  a.refuse_elements = data[0] & 8;
  a.length = (data[1] | data[2] << 8) % (kLargestArray + 1);
  a.n =
      data[0] & 16 ? static_cast<jint>(a.length) + static_cast<int8_t>(data[3]) : Int32At(data + 3);
  a.selector1 = Int32At(data + 7);
  a.selector2 = Int32At(data + 11);
  return a;
}

jint Call(const Arguments &a, JNIEnv *env, jbyteArray array) {
  switch (a.command) {
    case kSeek:
      return Java_android_zarn_Cmifare_seek(env, nullptr, array);
    case kVerify:
      return Java_android_zarn_Cmifare_verifyMifareCard(env, nullptr, a.selector1, a.selector2,
                                                        array, a.n);
    case kRead:
      return Java_android_zarn_Cmifare_readMifareCard(env, nullptr, a.selector1, array);
    case kWrite:
      return Java_android_zarn_Cmifare_writeMifareCard(env, nullptr, a.selector1, array, a.n);
  }
  return 0;
}

// The payload the command must send, or false when its arguments must be
// refused before anything is sent.
bool ExpectedPayload(const Arguments &a, const std::vector<jbyte> &contents,
                     std::vector<uint8_t> *payload) {
  if (a.null_array || a.refuse_elements) return false;
  const jint room = a.command == kVerify ? 1022 : 1023;
  switch (a.command) {
    case kSeek:
      return true;
    case kRead:
      payload->push_back(static_cast<uint8_t>(a.selector1));
      return true;
    case kVerify:
    case kWrite:
      if (a.n < 0 || a.n > room || a.n > static_cast<jint>(contents.size())) return false;
      payload->push_back(static_cast<uint8_t>(a.selector1));
      if (a.command == kVerify) payload->push_back(static_cast<uint8_t>(a.selector2));
      payload->insert(payload->end(), contents.begin(), contents.begin() + a.n);
      return true;
  }
  return false;
}

// The command frame, built here from the frame format.
std::vector<uint8_t> CommandFrame(uint8_t command, const std::vector<uint8_t> &payload) {
  const size_t total = payload.size() + 8;
  std::vector<uint8_t> frame = {
      0x1E,   static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0x05, 0x00, 0xFF,
      command};
  frame.insert(frame.end(), payload.begin(), payload.end());
  unsigned sum = 0;
  for (uint8_t byte : frame) sum += byte;
  frame.push_back(static_cast<uint8_t>(sum));
  return frame;
}

bool ResultIsDocumented(Command command, jint result, size_t length) {
  if (result == -1 || result == -2) return true;
  switch (command) {
    case kSeek:
      return result >= 0 && result <= 255;
    case kRead:
      return result >= 0 && result <= static_cast<jint>(length);
    case kVerify:
    case kWrite:
      return result == 0;
  }
  return false;
}

std::vector<uint8_t> Drain(int fd) {
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  return bytes;
}

// The line the command runs on, with the module's stream waiting in it.
class Line {
 public:
  Line(bool real, const uint8_t *stream, size_t length) {
    if (!real) {
      memory.fd = port_ = open("/dev/null", O_RDWR);
      memory.stream = stream;
      memory.left = length;
      memory.sent.clear();
      return;
    }
    int ends[2];
    Require(socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0);
    port_ = ends[0];
    module_ = ends[1];
    fcntl(port_, F_SETFL, O_NONBLOCK);
    fcntl(module_, F_SETFL, O_NONBLOCK);
    Require(write(module_, stream, length) == static_cast<ssize_t>(length) || length == 0);
  }
  ~Line() {
    memory.fd = -1;
    close(port_);
    if (module_ >= 0) close(module_);
  }
  int port() const { return port_; }
  // What the port wrote.
  std::vector<uint8_t> Sent() { return module_ >= 0 ? Drain(module_) : memory.sent; }

 private:
  int port_ = -1;
  int module_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHeader || size > kHeader + 65536) return 0;
  const Arguments a = ArgumentsFrom(data);

  Line line(data[0] & 32, data + kHeader, size - kHeader);
  FD_COM = line.port();

  FakeArray array(a.length);
  for (size_t i = 0; i < a.length; ++i) array.contents[i] = static_cast<jbyte>(i * 7 + 3);
  const std::vector<jbyte> before = array.contents;
  array.refuse_elements = a.refuse_elements;
  FakeJni jni;

  compress_time = true;
  const jint result = Call(a, jni.env(), a.null_array ? nullptr : array.handle());
  compress_time = false;
  const std::vector<uint8_t> sent = line.Sent();

  std::vector<uint8_t> payload;
  if (!ExpectedPayload(a, before, &payload)) {
    Require(result == -1 && sent.empty());
  } else {
    Require(sent == CommandFrame(kCommandCode[a.command], payload));
    Require(ResultIsDocumented(a.command, result, a.length));
  }

  Require(!FakeJni::exception_pending());
  Require(!array.guard_damaged);
  const bool lent = !a.null_array && !a.refuse_elements;
  Require(array.gets == (lent ? 1 : 0) && array.releases == array.gets);
  Require(!lent || array.last_release_mode == 0);
  // Only a successful seek or read writes into the array, and a read only
  // as far as the length it returns.
  const bool writes = result >= 0 && (a.command == kSeek || a.command == kRead);
  const size_t untouched_from = !writes ? 0 : a.command == kRead ? result : a.length;
  Require(std::equal(before.begin() + untouched_from, before.end(),
                     array.contents.begin() + untouched_from));

  FD_COM = -1;
  return 0;
}
