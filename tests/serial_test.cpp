// The serial port against a real pseudo-terminal: the test holds the master
// and its own descriptor of the slave, the library opens the slave by name.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmifare.h"
#include "common/pty_node.h"
#include "support/emulator.h"
#include "support/peer_line.h"
#include "support/stdout_capture.h"
#include "support/test_nodes.h"

namespace {

constexpr int kPort = 2;
// The input speed bits (CIBAUD) hold a speed code this far up.
constexpr int kInputSpeedShift = 16;

class SerialPort : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(line_.Open(TestNode(kPort))); }
  void TearDown() override { Api_CloseSerial(); }

  termios SlaveAttributes() const {
    termios attributes{};
    EXPECT_EQ(tcgetattr(line_.slave(), &attributes), 0);
    return attributes;
  }

  void SetSlaveAttributes(const termios &attributes) const {
    ASSERT_EQ(tcsetattr(line_.slave(), TCSANOW, &attributes), 0);
  }

  cmifare_tools::PtyNode line_;
};

int OpenDescriptors() {
  int count = 0;
  DIR *fds = opendir("/proc/self/fd");
  while (readdir(fds) != nullptr) ++count;
  closedir(fds);
  return count;
}

TEST_F(SerialPort, OpenMakesTheLineRawAndKeepsWhatItDoesNotName) {
  termios before = SlaveAttributes();
  before.c_iflag = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | INPCK |
                   IXOFF | IXANY | IGNPAR | IMAXBEL;
  before.c_oflag = OPOST | ONLCR | OCRNL;
  before.c_lflag = ECHO | ECHONL | ICANON | ISIG | IEXTEN | ECHOE | ECHOK | NOFLSH;
  before.c_cflag = B9600 | CS7 | CSTOPB | PARENB | PARODD | CREAD | CLOCAL | CRTSCTS | HUPCL |
                   (B4800 << kInputSpeedShift);
  before.c_cc[VTIME] = 7;
  before.c_cc[VMIN] = 0;
  before.c_cc[VINTR] = 0x11;
  before.c_cc[VEOF] = 0x12;
  SetSlaveAttributes(before);

  ASSERT_EQ(Api_OpenSerial(kPort, 115200), 1);
  EXPECT_GE(FD_COM, 0);

  const termios after = SlaveAttributes();
  EXPECT_EQ(after.c_iflag, static_cast<tcflag_t>(IXOFF | IXANY | IGNPAR | IMAXBEL));
  EXPECT_EQ(after.c_oflag, static_cast<tcflag_t>(ONLCR | OCRNL));
  EXPECT_EQ(after.c_lflag, static_cast<tcflag_t>(ECHOE | ECHOK | NOFLSH));
  EXPECT_EQ(after.c_cflag & ~CIBAUD,
            static_cast<tcflag_t>(B115200 | CS8 | PARODD | CREAD | CLOCAL | CRTSCTS | HUPCL));
  EXPECT_EQ(after.c_cc[VTIME], 0);
  EXPECT_EQ(after.c_cc[VMIN], 1);
  EXPECT_EQ(after.c_cc[VINTR], 0x11);
  EXPECT_EQ(after.c_cc[VEOF], 0x12);
  EXPECT_EQ(after.c_line, before.c_line);
}

TEST_F(SerialPort, OpenKeepsTheInputSpeedField) {
  if (kUnderEmulator) GTEST_SKIP() << kEmulatorTermiosLimit;
  termios before = SlaveAttributes();
  before.c_cflag = (before.c_cflag & ~CIBAUD) | (B4800 << kInputSpeedShift);
  SetSlaveAttributes(before);
  ASSERT_EQ(Api_OpenSerial(kPort, 115200), 1);
  EXPECT_EQ(SlaveAttributes().c_cflag & CIBAUD, static_cast<tcflag_t>(B4800 << kInputSpeedShift));
}

TEST_F(SerialPort, OpenDiscardsInputThatWasWaiting) {
  const unsigned char stale[] = {0x1E, 0x00, 0x09};
  ASSERT_EQ(write(line_.master(), stale, sizeof stale), 3);
  usleep(20000);
  ASSERT_EQ(Api_OpenSerial(kPort, 3500000), 1);
  unsigned char buffer[16];
  EXPECT_EQ(Api_ReadSerial(buffer, sizeof buffer), 0);
}

struct RateCase {
  int rate;
  speed_t code;
  tcflag_t raw_code;  // the value the speed code stands for
};

TEST_F(SerialPort, EveryRateOfTheTableSetsItsSpeedCode) {
  const RateCase kCases[] = {
      {2400, B2400, 0x000B},       {4800, B4800, 0x000C},       {9600, B9600, 0x000D},
      {19200, B19200, 0x000E},     {38400, B38400, 0x000F},     {57600, B57600, 0x1001},
      {115200, B115200, 0x1002},   {230400, B230400, 0x1003},   {460800, B460800, 0x1004},
      {921600, B921600, 0x1007},   {1000000, B1000000, 0x1008}, {1152000, B1152000, 0x1009},
      {1500000, B1500000, 0x100A}, {2000000, B2000000, 0x100B}, {2500000, B2500000, 0x100C},
      {3000000, B3000000, 0x100D}, {3500000, B3500000, 0x100E}, {4000000, B4000000, 0x100F},
  };
  bool hidden = false;
  for (const RateCase &rate : kCases) {
    SCOPED_TRACE(rate.rate);
    EXPECT_EQ(rate.code, rate.raw_code);
    ASSERT_EQ(Api_OpenSerial(kPort, rate.rate), 1);
    if (SpeedReadsBack(rate.code)) {
      EXPECT_EQ(SlaveAttributes().c_cflag & (CBAUD | CBAUDEX), rate.code);
    } else {
      hidden = true;
    }
    Api_CloseSerial();
  }
  if (hidden) GTEST_SKIP() << "rates above 460800 not read back: " << kEmulatorTermiosLimit;
}

TEST_F(SerialPort, RateOutsideTheTableFailsWithThePortLeftOpen) {
  for (int rate : {0, 50, 1200, 500000, 576000, 3500001, -9600, INT_MAX}) {
    SCOPED_TRACE(rate);
    const speed_t before = SlaveAttributes().c_cflag & (CBAUD | CBAUDEX);
    StdoutCapture output;
    EXPECT_EQ(Api_OpenSerial(kPort, rate), 0);
    EXPECT_EQ(output.Stop(), "");
    EXPECT_NE(FD_COM, -1);
    EXPECT_EQ(SlaveAttributes().c_cflag & (CBAUD | CBAUDEX), before);
    EXPECT_EQ(Api_CloseSerial(), 1);
    EXPECT_EQ(FD_COM, -1);
  }
}

TEST_F(SerialPort, PortOutsideZeroToThreeOpensNothing) {
  const int descriptors = OpenDescriptors();
  for (int port : {4, 5, -1, -2, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(port);
    StdoutCapture output;
    EXPECT_EQ(Api_OpenSerial(port, 9600), 0);
    EXPECT_EQ(output.Stop(), "");
    EXPECT_EQ(FD_COM, -1);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);

  ASSERT_EQ(Api_OpenSerial(kPort, 9600), 1);
  const int open_port = FD_COM;
  EXPECT_EQ(Api_OpenSerial(4, 9600), 0);
  EXPECT_EQ(FD_COM, open_port);
}

TEST_F(SerialPort, MissingNodeFailsWithItsText) {
  unlink(TestNode(1).c_str());
  StdoutCapture output;
  EXPECT_EQ(Api_OpenSerial(1, 9600), 0);
  EXPECT_EQ(output.Stop(), "openSerial failed");
  EXPECT_EQ(FD_COM, -1);
}

TEST_F(SerialPort, NodeThatIsNoTerminalFailsWithThePortLeftOpen) {
  const std::string node = TestNode(0);
  unlink(node.c_str());
  ASSERT_EQ(symlink("/dev/null", node.c_str()), 0);
  StdoutCapture output;
  EXPECT_EQ(Api_OpenSerial(0, 9600), 0);
  EXPECT_EQ(output.Stop(), "");
  EXPECT_NE(FD_COM, -1);
  Api_CloseSerial();
  unlink(node.c_str());
}

TEST_F(SerialPort, OpeningAgainReplacesTheDescriptorWithoutLeakingIt) {
  ASSERT_EQ(Api_OpenSerial(kPort, 9600), 1);
  const int descriptors = OpenDescriptors();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Api_OpenSerial(kPort, 3500000), 1);
  EXPECT_GT(descriptors, 3);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  if (SpeedReadsBack(B3500000)) {
    EXPECT_EQ(SlaveAttributes().c_cflag & (CBAUD | CBAUDEX), static_cast<speed_t>(B3500000));
  }
}

TEST_F(SerialPort, CloseTwiceSucceedsBothTimes) {
  ASSERT_EQ(Api_OpenSerial(kPort, 9600), 1);
  const int descriptors = OpenDescriptors();
  EXPECT_EQ(Api_CloseSerial(), 1);
  EXPECT_EQ(FD_COM, -1);
  EXPECT_EQ(OpenDescriptors(), descriptors - 1);
  EXPECT_EQ(Api_CloseSerial(), 1);
  EXPECT_EQ(OpenDescriptors(), descriptors - 1);
}

TEST_F(SerialPort, ReadAndWriteWithNoPortOpenDoNothing) {
  unsigned char buffer[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
  StdoutCapture output;
  EXPECT_EQ(Api_WriteSerial("abc", 3), 0);
  EXPECT_EQ(Api_ReadSerial(buffer, sizeof buffer), 0);
  EXPECT_EQ(output.Stop(), "");
  for (unsigned char byte : buffer) EXPECT_EQ(byte, 0x55);
}

TEST_F(SerialPort, BytesPassBothWaysUnchanged) {
  ASSERT_EQ(Api_OpenSerial(kPort, 3500000), 1);
  unsigned char buffer[16];
  EXPECT_EQ(Api_ReadSerial(buffer, sizeof buffer), 0);  // nothing yet, and no wait

  // Bytes that a cooked line would translate, drop or act on.
  const unsigned char raw[] = {0x1E, 0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0xFF, 0x00, 0x04};
  ASSERT_EQ(Api_WriteSerial(reinterpret_cast<const char *>(raw), sizeof raw), 10);
  EXPECT_EQ(ReadUpTo(line_.master(), sizeof raw),
            std::vector<unsigned char>(raw, raw + sizeof raw));

  ASSERT_EQ(write(line_.master(), raw, sizeof raw), 10);
  std::vector<unsigned char> got;
  for (int tries = 0; got.size() < sizeof raw && tries < 1000; ++tries) {
    const int count = Api_ReadSerial(buffer, 4);
    ASSERT_LE(count, 4);
    got.insert(got.end(), buffer, buffer + count);
    if (count == 0) usleep(1000);
  }
  EXPECT_EQ(got, std::vector<unsigned char>(raw, raw + sizeof raw));
}

TEST_F(SerialPort, WriteThatWritesNothingPrintsItsText) {
  ASSERT_EQ(Api_OpenSerial(kPort, 3500000), 1);
  for (int length : {0, -1, INT_MIN}) {
    SCOPED_TRACE(length);
    StdoutCapture output;
    EXPECT_EQ(Api_WriteSerial("abc", length), 0);
    EXPECT_EQ(output.Stop(), "write error: ");
  }
  EXPECT_TRUE(ReadUpTo(line_.master(), 1, 50).empty());
}

// What the library has written to standard output by the time `call`
// returns: standard output goes to a pipe and nothing here flushes it.
template <typename Call>
std::string PrintedBeforeReturning(Call call) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "no pipe";
  fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(pipe_ends[1], STDOUT_FILENO);
  call();
  char text[64];
  const ssize_t got = read(pipe_ends[0], text, sizeof text);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  return got > 0 ? std::string(text, static_cast<size_t>(got)) : "";
}

TEST_F(SerialPort, TextsAreOnStandardOutputBeforeTheCallReturns) {
  unlink(TestNode(1).c_str());
  EXPECT_EQ(PrintedBeforeReturning([] { Api_OpenSerial(1, 9600); }), "openSerial failed");
  ASSERT_EQ(Api_OpenSerial(kPort, 3500000), 1);
  EXPECT_EQ(PrintedBeforeReturning([] { Api_WriteSerial("abc", 0); }), "write error: ");
}

TEST_F(SerialPort, WriteIntoAFullOutputBufferFailsAtOnce) {
  ASSERT_EQ(Api_OpenSerial(kPort, 3500000), 1);
  static char block[4096];
  int last = 1;
  StdoutCapture output;
  // The master never reads, so the line's buffer fills up.
  for (int i = 0; i < 10000 && last > 0; ++i) last = Api_WriteSerial(block, sizeof block);
  const std::string printed = output.Stop();
  EXPECT_EQ(last, 0);
  EXPECT_EQ(printed, "write error: ");
}

}  // namespace
