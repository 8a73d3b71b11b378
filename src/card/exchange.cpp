#include "card/exchange.h"

#include <errno.h>

#include "cmifare.h"
#include "protocol/protocol_internal.h"
#include "serial/serial_internal.h"

namespace cmifare {
namespace card {

namespace {

constexpr int kBatch = 1024;

void TellSent(const LineObserver *observer, const unsigned char *bytes, int length) {
  if (observer != nullptr && observer->sent != nullptr && length > 0) {
    observer->sent(observer->context, bytes, length);
  }
}

void TellReceived(const LineObserver *observer, const unsigned char *bytes, int length) {
  if (observer != nullptr && observer->received != nullptr && length > 0) {
    observer->received(observer->context, bytes, length);
  }
}

void TellTimedOut(const LineObserver *observer) {
  if (observer != nullptr && observer->timed_out != nullptr) {
    observer->timed_out(observer->context);
  }
}

// The frame in MsgBuf, as RxDecode completed it.
void DescribeFrame(Reply *reply) {
  const int length = MsgLen;
  reply->module = MsgBuf[frame::kModule];
  reply->status = MsgBuf[frame::kStatus];
  reply->command = MsgBuf[frame::kCommand];
  const bool has_result = length > frame::kResult + 1;
  reply->result = has_result ? MsgBuf[frame::kResult] : -1;
  reply->payload = MsgBuf + frame::kReplyPayload;
  reply->payload_length = has_result ? length - frame::kReplyPayload - 1 : 0;
}

// Collects the reply: kOk at the first complete frame when nothing else
// came in the read that completed it, kAmbiguous when more did, kCancelled
// when the wait was cut short before a frame completed, kCorrupt when bytes
// came but no frame held, kNoReply when nothing came at all.
Outcome Collect(const LineObserver *observer, Reply *reply, const ReplyWait &wait) {
  FrameWatch watch;
  watch.observer = observer;
  watch.cancel = wait.cancel;
  watch.line_was_quiet = true;
  if (AwaitFrame(wait.window_ms, &watch)) {
    DescribeFrame(reply);
    return watch.more_after_frame ? Outcome::kAmbiguous : Outcome::kOk;
  }
  if (watch.cancelled) return Outcome::kCancelled;
  if (watch.anything) return Outcome::kCorrupt;
  TellTimedOut(observer);
  return Outcome::kNoReply;
}

}  // namespace

Outcome Transfer(int module, int command, const unsigned char *payload, int length,
                 const LineObserver *observer, Reply *reply, const ReplyWait &wait) {
  *reply = Reply{};
  if (Cancelled(wait.cancel)) return Outcome::kCancelled;
  // One read, which costs nothing on a line in step: anything already here
  // is a reply that came late or twice, and makes the last answer doubtful.
  unsigned char early[kBatch];
  const int waiting = Api_ReadSerial(early, sizeof early);
  if (waiting > 0) {
    TellReceived(observer, early, waiting);
    reply->waiting_before = true;
    return Outcome::kAmbiguous;
  }
  ClearPacket();
  if (SentPacket(module, command, payload, length) < 1) return Outcome::kNotSent;
  TellSent(observer, SentBuf, SentLen);
  return Collect(observer, reply, wait);
}

Outcome Transact(int command, const unsigned char *payload, int length,
                 const LineObserver *observer, Reply *reply, const ReplyWait &wait) {
  const Outcome transferred =
      Transfer(kCardModule, command, payload, length, observer, reply, wait);
  if (transferred != Outcome::kOk) return transferred;
  if (reply->module != kCardModule || reply->command != (command & 0xFF)) {
    return Outcome::kForeign;
  }
  if (reply->status != frame::kSuccess) return Outcome::kOtherStatus;
  if (reply->result < 0) return Outcome::kCorrupt;
  if (reply->result == 0) return Outcome::kNoCard;
  return reply->result == frame::kSuccess ? Outcome::kOk : Outcome::kRefused;
}

void DrainUntilQuiet(int quiet_ms, int longest_ms, const LineObserver *observer,
                     const WaitCancel *cancel) {
  const long long give_up = NowNs() + longest_ms * kNsPerMs;
  unsigned char dropped[kBatch];
  for (long long now = NowNs(); now < give_up && FD_COM != -1; now = NowNs()) {
    const long long left_ms = (give_up - now) / kNsPerMs;
    const int ready =
        PollPort(FD_COM, cancel, left_ms < quiet_ms ? static_cast<int>(left_ms) : quiet_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const int count = Api_ReadSerial(dropped, sizeof dropped);
    if (count == 0) return;  // hung up: nothing more will come
    TellReceived(observer, dropped, count);
  }
}

}  // namespace card
}  // namespace cmifare
