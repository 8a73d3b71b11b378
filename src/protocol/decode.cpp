#include "cmifare.h"

#include <string.h>

#include "serial/serial_internal.h"
#include "protocol/protocol_internal.h"

unsigned char MsgBuf[2048];
int32_t MsgLen;
int32_t PacketLen;

namespace {

void DropFrame() {
  MsgLen = 0;
  PacketLen = 0;
}

}  // namespace

int RxDecode(int byte) {
  using namespace cmifare::frame;
  // Each shared count is read once and checked before it indexes: a caller
  // on another thread may change it meanwhile, and then only the frame, not
  // the memory around MsgBuf, may suffer. The check also keeps a caller
  // that feeds on past a complete frame (or that set MsgLen itself) inside
  // MsgBuf.
  int collected = MsgLen;
  if (static_cast<unsigned>(collected) >= sizeof MsgBuf) {
    DropFrame();
    collected = 0;
  }
  MsgBuf[collected++] = byte & 0xFF;
  MsgLen = collected;
  if (collected == kStart + 1) {
    if (MsgBuf[kStart] != kStartByte) MsgLen = 0;
    return 0;
  }
  if (collected == kLengthLow + 1) {
    // The declared length is byte 2 alone: replies are at most 255 bytes.
    const int declared = MsgBuf[kLengthLow];
    PacketLen = declared;
    if (declared < kMinLength) DropFrame();
    return 0;
  }
  if (collected != PacketLen) return 0;
  const int checksum = GetChkSum(reinterpret_cast<const char *>(MsgBuf), collected - 1);
  if (checksum == MsgBuf[collected - 1]) return 1;
  DropFrame();
  return 0;
}

void ClearPacket(void) {
  DropFrame();
  memset(MsgBuf, 0, sizeof MsgBuf);
}

namespace cmifare {

bool AwaitFrame(int polls, FrameWatch *watch) {
  constexpr int kPollMs = 1;
  // At least one poll: one read and about 1 ms.
  const int window = polls > 0 ? polls : 1;
  unsigned char received[1024];
  InputWait wait(window * kPollMs, watch != nullptr ? watch->cancel : nullptr);
  int reads = 0;
  bool waiting;
  // A reply cannot be here the moment its command left a quiet line: the
  // first read would only find the port empty.
  if (watch != nullptr && watch->line_was_quiet) wait.After(0);
  do {
    const int count = Api_ReadSerial(received, sizeof received);
    ++reads;
    if (watch != nullptr && count > 0) {
      watch->anything = true;
      const LineObserver *observer = watch->observer;
      if (observer != nullptr && observer->received != nullptr) {
        observer->received(observer->context, received, count);
      }
    }
    for (int i = 0; i < count; ++i) {
      if (RxDecode(received[i]) != 1) continue;
      if (watch != nullptr) watch->more_after_frame = i + 1 < count;
      return true;
    }
    waiting = wait.After(count);
  } while (waiting && reads < window);
  if (watch != nullptr) watch->cancelled = wait.cancelled();
  DropFrame();
  return false;
}

}  // namespace cmifare

int IsSuccessRecv(int polls) {
  if (!cmifare::AwaitFrame(polls)) return -2;
  return MsgBuf[cmifare::frame::kStatus] == cmifare::frame::kSuccess ? 0 : -1;
}
