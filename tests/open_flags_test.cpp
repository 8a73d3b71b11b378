// The exact flag word the port is opened with. The kernel keeps neither
// O_EXCL nor O_NOCTTY in the open file's flags, so this binary stands in
// for open() and records what the library asks for.
#undef _FILE_OFFSET_BITS  // open() itself, as the library calls it, not open64()
#include <fcntl.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cmifare.h"
#include "support/peer_line.h"

namespace {
bool recording = false;
std::string opened_path;
int opened_flags = -1;
}  // namespace

extern "C" int open(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = flags & O_CREAT ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  if (recording) {
    opened_path = path;
    opened_flags = flags;
  }
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace {

class OpenFlags : public PeerLine {};

TEST_F(OpenFlags, ThePortIsOpenedReadWriteNoControllingTerminalNonBlockingExclusive) {
  recording = true;
  OpenPort();
  recording = false;
  EXPECT_EQ(opened_path, TestNode(kReaderPort));
  EXPECT_EQ(opened_flags, 0x982);
  EXPECT_EQ(opened_flags, O_RDWR | O_NOCTTY | O_NONBLOCK | O_EXCL);
  EXPECT_NE(FD_COM, -1);
}

}  // namespace
