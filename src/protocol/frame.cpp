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

  SentLen = length + kOverhead;
  SentBuf[kStart] = kStartByte;
  SentBuf[kLengthHigh] = (SentLen >> 8) & 0xFF;
  SentBuf[kLengthLow] = SentLen & 0xFF;
  SentBuf[kModule] = module & 0xFF;
  SentBuf[kReserved] = 0x00;
  SentBuf[kStatus] = kCommandStatus;
  SentBuf[kCommand] = command & 0xFF;
  if (length > 0) memcpy(SentBuf + kPayload, data, length);
  SentBuf[SentLen - 1] = GetChkSum(reinterpret_cast<const char *>(SentBuf), SentLen - 1);
  return Api_WriteSerial(reinterpret_cast<const char *>(SentBuf), SentLen);
}
