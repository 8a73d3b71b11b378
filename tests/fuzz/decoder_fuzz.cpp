// Arbitrary byte streams through RxDecode: the collector never leaves its
// buffer, reports only frames whose checksum holds, and finds a valid frame
// once the stream has run out of a frame's reach.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "cmifare.h"

namespace {

void Require(bool holds) {
  if (!holds) abort();
}

// The frame's checksum, summed here rather than by the library.
bool ChecksumHolds(const unsigned char *frame, int length) {
  unsigned sum = 0;
  for (int i = 0; i < length - 1; ++i) sum += frame[i];
  return (sum & 0xFF) == frame[length - 1];
}

void Feed(uint8_t byte) {
  const int result = RxDecode(byte);
  Require(result == 0 || result == 1);
  Require(MsgLen >= 0 && MsgLen <= static_cast<int>(sizeof MsgBuf));
  Require(PacketLen == 0 || (PacketLen >= 8 && PacketLen <= 255));
  if (result == 1) {
    Require(MsgLen == PacketLen && MsgBuf[0] == 0x1E && MsgBuf[2] == PacketLen);
    Require(ChecksumHolds(MsgBuf, MsgLen));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ClearPacket();
  for (size_t i = 0; i < size; ++i) Feed(data[i]);

  // Whatever state the stream left, 2048 bytes that are no start byte end
  // it: every frame completes or drops within 255 bytes, and a pile-up
  // behind a complete frame is dropped when the buffer is full.
  for (int i = 0; i < 2049; ++i) Feed(0x00);
  Require(MsgLen == 0);
  static const uint8_t kFrame[] = {0x1E, 0x00, 0x09, 0x05, 0x00, 0x01, 0x34, 0x01, 0x62};
  for (size_t i = 0; i + 1 < sizeof kFrame; ++i) Require(RxDecode(kFrame[i]) == 0);
  Require(RxDecode(kFrame[sizeof kFrame - 1]) == 1);
  return 0;
}
