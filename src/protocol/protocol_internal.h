// Frame layout and the reply wait, shared by the layers above the frame
// protocol but not exported.
#ifndef CMIFARE_PROTOCOL_INTERNAL_H
#define CMIFARE_PROTOCOL_INTERNAL_H

#include "serial/serial_internal.h"

namespace cmifare {
namespace frame {

constexpr int kStart = 0;
constexpr int kLengthHigh = 1;
constexpr int kLengthLow = 2;
constexpr int kModule = 3;
constexpr int kReserved = 4;
constexpr int kStatus = 5;
constexpr int kCommand = 6;
constexpr int kPayload = 7;  // first payload byte of a command frame
constexpr int kResult = 7;   // result byte of a reply frame
constexpr int kReplyPayload = 8;

constexpr unsigned char kStartByte = 0x1E;
constexpr unsigned char kCommandStatus = 0xFF;
constexpr unsigned char kSuccess = 1;  // status byte and result byte of a reply

constexpr int kOverhead = 8;           // header and checksum around the payload
constexpr int kMinLength = kOverhead;  // a frame without payload
constexpr int kBufferSize = 2048;      // SentBuf and MsgBuf
constexpr int kMaxCommandPayload = kBufferSize - kOverhead;

}  // namespace frame

// Sees every byte that goes out and comes in, for a trace. Any member may
// be null.
struct LineObserver {
  void (*sent)(void *context, const unsigned char *bytes, int length);
  void (*received)(void *context, const unsigned char *bytes, int length);
  void (*timed_out)(void *context);  // a window in which nothing arrived
  void *context;
};

// What a wait for a frame saw, for callers that judge the line by it.
struct FrameWatch {
  const LineObserver *observer = nullptr;  // told of every read that got bytes
  const WaitCancel *cancel = nullptr;      // may end the window sooner
  bool line_was_quiet = false;             // nothing was waiting just before the command went
  bool anything = false;                   // bytes arrived in the window
  bool more_after_frame = false;           // the read that completed the frame held more
  bool cancelled = false;                  // the window was cut short by `cancel`
};

// Waits for a complete reply frame for a window of `polls` milliseconds (at
// least one), reading the port (up to 1024 bytes fed to RxDecode) at once
// (or, when `watch` says the line was quiet, once input arrives or the
// window ends) and then each time input arrives, at most `polls` times. Stops at the
// first complete frame (the rest of that read is not decoded, only noted in
// `watch`) and returns true. Returns false when no frame completed, or the
// wait was cancelled before one did, with MsgLen and PacketLen reset to 0.
bool AwaitFrame(int polls, FrameWatch *watch = nullptr);

}  // namespace cmifare

#endif  // CMIFARE_PROTOCOL_INTERNAL_H
