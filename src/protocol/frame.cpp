#include "cmifare.h"

#include <string.h>

#include "protocol/protocol_internal.h"

unsigned char SentBuf[2048];
int32_t SentLen;

int GetChkSum(const char *data, int length) {
  if (data == nullptr) return 0;
  unsigned sum = 0;
  for (int i = 0; i < length; ++i) sum += static_cast<unsigned char>(data[i]);
  return static_cast<int>(sum & 0xFF);
}

int SentPacket(int module, int command, const void *data, int length) {
  using namespace cmifare::frame;
  if (length < 0 || length > kMaxCommandPayload) return 0;
  if (data == nullptr && length > 0) return 0;

  // The frame's length is this call's own: SentLen may change under another
  // thread's call, so nothing here reads it back.
  const int frame_length = length + kOverhead;
  SentLen = frame_length;
  SentBuf[kStart] = kStartByte;
  SentBuf[kLengthHigh] = (frame_length >> 8) & 0xFF;
  SentBuf[kLengthLow] = frame_length & 0xFF;
  SentBuf[kModule] = module & 0xFF;
  SentBuf[kReserved] = 0x00;
  SentBuf[kStatus] = kCommandStatus;
  SentBuf[kCommand] = command & 0xFF;
  if (length > 0) memcpy(SentBuf + kPayload, data, length);
  SentBuf[frame_length - 1] = GetChkSum(reinterpret_cast<const char *>(SentBuf), frame_length - 1);
  return Api_WriteSerial(reinterpret_cast<const char *>(SentBuf), frame_length);
}
