#include "cmifare.h"

#include <fcntl.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include "serial/serial_internal.h"

int32_t FD_COM = -1;

namespace {

struct Rate {
  int bits_per_second;
  speed_t code;
};

constexpr Rate kRates[] = {
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
    {460800, B460800},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Returns false for a rate outside the table.
bool FindSpeedCode(int bits_per_second, speed_t *code) {
  for (const Rate &rate : kRates) {
    if (rate.bits_per_second == bits_per_second) {
      *code = rate.code;
      return true;
    }
  }
  return false;
}

// Turn off every kind of line processing, give us a raw 8N1 channel. Flags
// not named here (IXOFF, IGNPAR, CREAD, CLOCAL, CRTSCTS, HUPCL, the input
// speed bits, the other control characters) keep their current values.
void MakeRaw(termios *attributes, speed_t speed_code) {
  attributes->c_iflag &=
      ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | INPCK);
  attributes->c_oflag &= ~OPOST;
  attributes->c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  attributes->c_cflag &= ~(CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB);
  attributes->c_cflag |= CS8 | speed_code;
  // A read returns whatever has arrived; O_NONBLOCK keeps it from waiting.
  attributes->c_cc[VTIME] = 0;
  attributes->c_cc[VMIN] = 1;
}

void PrintAtOnce(const char *text) {
  printf("%s", text);
  fflush(stdout);
}

}  // namespace

namespace cmifare {

OpenResult OpenSerialPath(const char *path, int baud) {
  Api_CloseSerial();  // a second open must not leak the first descriptor
  FD_COM = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_EXCL);
  if (FD_COM == -1) return OpenResult::kNodeNotOpened;
  termios attributes;
  if (tcgetattr(FD_COM, &attributes) != 0) return OpenResult::kAttributesUnread;
  speed_t speed_code;
  if (!FindSpeedCode(baud, &speed_code)) return OpenResult::kRateRefused;
  MakeRaw(&attributes, speed_code);
  tcflush(FD_COM, TCIFLUSH);
  if (tcsetattr(FD_COM, TCSANOW, &attributes) != 0) return OpenResult::kAttributesRefused;
  return OpenResult::kOpened;
}

}  // namespace cmifare

int Api_OpenSerial(int port, int baud) {
  if (static_cast<unsigned>(port) >= static_cast<unsigned>(cmifare::kPortCount)) return 0;
  const cmifare::OpenResult result = cmifare::OpenSerialPath(cmifare::kPortNodes[port], baud);
  if (result == cmifare::OpenResult::kNodeNotOpened) PrintAtOnce("openSerial failed");
  return result == cmifare::OpenResult::kOpened ? 1 : 0;
}

int Api_CloseSerial(void) {
  if (FD_COM != -1) close(FD_COM);
  FD_COM = -1;
  return 1;
}

int Api_WriteSerial(const char *data, int length) {
  if (FD_COM == -1) return 0;
  // A negative length would send whatever memory follows `data`.
  const ssize_t written = data != nullptr && length > 0 ? write(FD_COM, data, length) : 0;
  if (written <= 0) {
    PrintAtOnce("write error: ");
    return 0;
  }
  return static_cast<int>(written);
}

int Api_ReadSerial(void *out, int length) {
  if (FD_COM == -1 || out == nullptr || length <= 0) return 0;
  const ssize_t got = read(FD_COM, out, length);
  return got > 0 ? static_cast<int>(got) : 0;
}
