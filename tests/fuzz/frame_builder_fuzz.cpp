// SentPacket with arbitrary lengths and payloads, written to a pipe: every
// accepted frame reads back as the frame of its arguments, every refused one
// writes nothing and leaves SentBuf as it was.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "cmifare.h"

namespace {

void Require(bool holds) {
  if (!holds) abort();
}

int ReadPipe(int fd, uint8_t *out, int room) {
  const ssize_t got = read(fd, out, room);
  return got > 0 ? static_cast<int>(got) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  // Lengths from -32768 to 32767 cover the refused ones on both sides.
  const int length = static_cast<int16_t>(data[0] | (data[1] << 8));
  const int module = data[2] * 3, command = data[3] * 5;  // beyond 8 bits too
  // Only an accepted length (at most 2040) may be read from the payload.
  static uint8_t payload[32768];
  const size_t filled = length < 0 ? 0 : std::min<size_t>(static_cast<size_t>(length), 2048);
  for (size_t i = 0; i < filled; ++i) payload[i] = size > 4 ? data[4 + i % (size - 4)] : 0;
  const bool null_payload = size % 7 == 0;

  int ends[2];
  Require(pipe(ends) == 0);
  fcntl(ends[0], F_SETFL, O_NONBLOCK);
  fcntl(ends[1], F_SETPIPE_SZ, 65536);
  const int saved_port = FD_COM;
  FD_COM = ends[1];
  static uint8_t before[2048];
  memcpy(before, SentBuf, sizeof before);
  const int32_t length_before = SentLen;

  const int result = SentPacket(module, command, null_payload ? nullptr : payload, length);
  static uint8_t wire[4096];
  const int got = ReadPipe(ends[0], wire, sizeof wire);
  const bool accepted = length >= 0 && length <= 2040 && (!null_payload || length == 0);
  if (!accepted) {
    Require(result == 0 && got == 0 && SentLen == length_before);
    Require(memcmp(before, SentBuf, sizeof before) == 0);
  } else {
    const int total = length + 8;
    Require(result == total && got == total && SentLen == total);
    Require(wire[0] == 0x1E && wire[1] == (total >> 8) && wire[2] == (total & 0xFF));
    Require(wire[3] == (module & 0xFF) && wire[4] == 0 && wire[5] == 0xFF);
    Require(wire[6] == (command & 0xFF));
    Require(length == 0 || memcmp(wire + 7, payload, length) == 0);
    unsigned sum = 0;
    for (int i = 0; i < total - 1; ++i) sum += wire[i];
    Require(wire[total - 1] == (sum & 0xFF));
    Require(memcmp(wire, SentBuf, total) == 0);
  }
  FD_COM = saved_port;
  close(ends[0]);
  close(ends[1]);
  return 0;
}
