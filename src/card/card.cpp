#include "card/card.h"

#include <string.h>

#include "cmifare.h"
#include "protocol/protocol_internal.h"

namespace cmifare {
namespace card {

namespace {

constexpr int kMatched = 1;  // Exchange only: MsgBuf holds the command's reply

// Sends one command frame and waits for the first complete reply frame.
// Returns kMatched when that frame belongs to the command, kFailure when the
// command was not sent or the frame belongs to something else, kNoReply when
// no frame completed in the reply window. Input already waiting in the port
// (a late reply to an earlier command) is decoded like any other.
int Exchange(unsigned char command, const unsigned char *payload, int length) {
  ClearPacket();
  if (SentPacket(kCardModule, command, payload, length) < 1) return kFailure;
  if (!AwaitFrame(kReplyWindowMs)) return kNoReply;
  if (MsgBuf[frame::kStatus] != frame::kSuccess) return kFailure;
  if (MsgBuf[frame::kCommand] != command) return kFailure;
  if (MsgBuf[frame::kModule] != kCardModule) return kFailure;
  return kMatched;
}

// A reply of 8 bytes has no result byte: offset 7 is its checksum.
bool ReplyHasResult() {
  return MsgLen > frame::kResult + 1;
}

bool ReplySucceeded() {
  return ReplyHasResult() && MsgBuf[frame::kResult] == frame::kSuccess;
}

// Copies the reply payload to the start of `out` and returns its length;
// refuses with -1, copying nothing, when it does not fit. MsgLen is read
// once: the length checked is the length copied and returned, whatever
// another thread does to it meanwhile.
int CopyReplyPayload(unsigned char *out, int out_length) {
  const int length = MsgLen - frame::kReplyPayload - 1;
  if (length < 0 || length > out_length) return -1;
  memcpy(out, MsgBuf + frame::kReplyPayload, length);
  return length;
}

// verify and write: the selectors, then the first `n` bytes, within the
// room the payload buffer leaves after the selectors.
int SendSelectorsAndBytes(unsigned char command, const unsigned char *selectors, int selector_count,
                          const unsigned char *bytes, int n, int bytes_length) {
  if (n < 0 || n > kPayloadRoom - selector_count || n > bytes_length) return kFailure;
  unsigned char payload[kPayloadRoom];
  memcpy(payload, selectors, selector_count);
  if (n > 0) memcpy(payload + selector_count, bytes, n);
  const int exchanged = Exchange(command, payload, selector_count + n);
  if (exchanged != kMatched) return exchanged;
  return ReplySucceeded() ? kSuccess : kFailure;
}

}  // namespace

int Seek(unsigned char *out, int out_length, int *copied) {
  const int exchanged = Exchange(kSeek, nullptr, 0);
  if (exchanged != kMatched) return exchanged;
  if (!ReplyHasResult()) return kFailure;
  const int length = CopyReplyPayload(out, out_length);
  if (length < 0) return kFailure;
  if (copied != nullptr) *copied = length;
  return MsgBuf[frame::kResult];
}

int Verify(unsigned char selector1, unsigned char selector2, const unsigned char *bytes, int n,
           int bytes_length) {
  const unsigned char selectors[] = {selector1, selector2};
  return SendSelectorsAndBytes(kVerify, selectors, sizeof selectors, bytes, n, bytes_length);
}

int Read(unsigned char selector, unsigned char *out, int out_length) {
  const int exchanged = Exchange(kRead, &selector, 1);
  if (exchanged != kMatched) return exchanged;
  if (!ReplySucceeded()) return kFailure;
  const int length = CopyReplyPayload(out, out_length);
  return length < 0 ? kFailure : length;
}

int Write(unsigned char selector, const unsigned char *bytes, int n, int bytes_length) {
  return SendSelectorsAndBytes(kWrite, &selector, 1, bytes, n, bytes_length);
}

}  // namespace card
}  // namespace cmifare
