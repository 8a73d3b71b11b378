// The card exchange that says how it ended. Unlike the four commands of
// card.h, which keep the exported results, it reads what is already waiting
// before it sends, and it looks at what arrived with the first complete
// frame: a reply is taken only when nothing makes it doubtful. No heap.
#ifndef CMIFARE_CARD_EXCHANGE_H
#define CMIFARE_CARD_EXCHANGE_H

#include "card/card.h"
#include "protocol/protocol_internal.h"

namespace cmifare {

// How one exchange, or one session call, ended.
enum class Outcome : int {
  kOk = 0,       // the command's own reply, result byte 1
  kRefused,      // the card said no: the result byte tells why
  kNoCard,       // the module found no card in the field (result byte 0)
  kNoReply,      // nothing arrived in the reply window
  kCorrupt,      // bytes arrived, but no frame whose length and checksum hold
  kForeign,      // a frame for another command or from another module
  kOtherStatus,  // the command's frame with a status byte other than 1
  kAmbiguous,    // bytes were waiting before the command, or more came with its reply
  kNotSent,      // the port is closed or the command could not be written
  kCardChanged,  // session only: selected again, the card has another UID
  kNoKey,        // session only: no key is known for the block's sector
  kKeyRefused,   // session only: the card did not take the key
  kCancelled,    // the wait was cut short, or the exchange not begun, by a WaitCancel
};

// The outcomes that say the line, not the card, failed.
inline bool IsLineFailure(Outcome outcome) {
  return outcome == Outcome::kNoReply || outcome == Outcome::kCorrupt ||
         outcome == Outcome::kForeign || outcome == Outcome::kOtherStatus ||
         outcome == Outcome::kAmbiguous;
}

namespace card {

// The frame that ended an exchange; points into MsgBuf until the next one.
struct Reply {
  int module = 0, status = 0, command = 0;
  int result = -1;  // -1: the frame has no result byte
  const unsigned char *payload = nullptr;
  int payload_length = 0;
  bool waiting_before = false;  // kAmbiguous because bytes were there before sending
};

// How an exchange waits for its reply.
struct ReplyWait {
  int window_ms = kReplyWindowMs;
  const WaitCancel *cancel = nullptr;  // null: nothing cuts the wait short
};

// Sends any frame and waits for the first complete one, without judging
// whose it is: kOk with `reply` filled, or kNoReply, kCorrupt, kAmbiguous,
// kNotSent, kCancelled. When bytes are waiting before it sends, it reads
// them (telling the observer), sends nothing and returns kAmbiguous; when
// `wait` is cancelled already, it reads and sends nothing.
Outcome Transfer(int module, int command, const unsigned char *payload, int length,
                 const LineObserver *observer, Reply *reply, const ReplyWait &wait = ReplyWait{});

// A card command: Transfer, then the frame is judged: kForeign, kOtherStatus,
// kCorrupt for a reply without a result byte, kNoCard for result 0,
// kRefused for any other result but 1, kOk.
Outcome Transact(int command, const unsigned char *payload, int length,
                 const LineObserver *observer, Reply *reply, const ReplyWait &wait = ReplyWait{});

// Reads and drops what comes until the line has been quiet for `quiet_ms`,
// for at most `longest_ms`, or until `cancel` (when not null) is set: its
// eventfd then ends each wait at once. A line that reports input and yields
// none (hung up) counts as quiet.
void DrainUntilQuiet(int quiet_ms, int longest_ms, const LineObserver *observer,
                     const WaitCancel *cancel = nullptr);

}  // namespace card
}  // namespace cmifare

#endif  // CMIFARE_CARD_EXCHANGE_H
