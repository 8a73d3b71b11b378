#include "session/session.h"

#include <string.h>

#include "cmifare.h"

namespace cmifare {
namespace session {

namespace {

constexpr int kRetries = 2;
// A reply that comes after its window closed must be caught before the
// next command: the line counts as quiet after this long without a byte,
// longer than the latest reply a module is known to send (0.5 s).
constexpr int kQuietMs = 600;
constexpr int kLongestDrainMs = 2000;
// A call's time, in reply windows: its command, two resyncs and retries.
constexpr int kCallWindows = 6;

constexpr int kKeyBOffset = 10;
constexpr int kAccessBitsOffset = 6;
constexpr int kAccessBitsAndUserByte = 4;

bool Same(const unsigned char *a, const unsigned char *b, int length) {
  return memcmp(a, b, length) == 0;
}

bool InRange(int value, int limit) {
  return value >= 0 && value < limit;
}

// A line failure, or a wait cut short: either way a reply may still come, and
// the card may have done the command or not.
bool ReplyUnseen(Outcome outcome) {
  return IsLineFailure(outcome) || outcome == Outcome::kCancelled;
}

bool IsUidLength(int length) {
  return length == 4 || length == 7 || length == 10;
}

// Whether key A reads key B back: trailer codes 000, 010 and 001, in which
// key B is data and no key.
bool KeyBReadable(const unsigned char *trailer) {
  const int c1 = trailer[7] >> 7 & 1, c2 = trailer[8] >> 3 & 1, c3 = trailer[8] >> 7 & 1;
  const int code = c1 << 2 | c2 << 1 | c3;
  return code == 0 || code == 2 || code == 1;
}

}  // namespace

int SectorOf(int block) {
  return block < 128 ? block / 4 : 32 + (block - 128) / 16;  // mutate: skip (128 either way)
}

int FirstBlockOf(int sector) {
  return sector < 32 ? sector * 4 : 128 + (sector - 32) * 16;
}

int TrailerOf(int sector) {
  return FirstBlockOf(sector) + (sector < 32 ? 3 : 15);
}

bool IsTrailer(int block) {
  return block == TrailerOf(SectorOf(block));
}

OpenResult Session::Open(const char *path, int baud) {
  ForgetCard();
  return OpenSerialPath(path, baud);
}

void Session::Close() {
  Api_CloseSerial();
  cancel_.Close();
  ForgetCard();
}

bool Session::AllowCancel() {
  return cancel_.Open();
}

void Session::Cancel(bool cancelled) {
  cancel_.Set(cancelled);
}

bool Session::SetReplyWindowMs(int ms) {
  if (ms < kShortestReplyWindowMs || ms > kLongestReplyWindowMs) return false;
  reply_window_ms_ = ms;
  return true;
}

void Session::ForgetSelection() {
  selected_ = false;
  held_sector_ = -1;
}

void Session::ForgetCard() {
  ForgetSelection();
  uid_length_ = 0;
  for (SectorKey &key : keys_) key.known = false;
  for (Answer &answer : answers_) answer = Answer{};
  unconfirmed_ = 0;
  doubt_ = false;
}

bool Session::TakeRevision(Revision *revision) {
  for (int block = 0; block < kMaxBlocks; ++block) {
    Answer &answer = answers_[block];
    if (!answer.revised) continue;
    answer.revised = false;
    revision->block = block;
    revision->refused = answer.refused;
    memcpy(revision->data, answer.revision, kBlockSize);
    return true;
  }
  return false;
}

void Session::ConfirmOtherKinds(Kind kind) {
  if (unconfirmed_ == 0) return;
  for (Answer &answer : answers_) {
    if (!answer.unconfirmed || answer.kind == kind) continue;
    answer.unconfirmed = false;
    --unconfirmed_;
  }
}

void Session::Hold(Kind kind, int block, const unsigned char *data) {
  Answer &answer = answers_[block];
  const bool shown = data != nullptr;
  if (!answer.unconfirmed) {
    answer.unconfirmed = true;
    answer.differed = false;
    ++unconfirmed_;
  } else if (answer.kind == kind &&
             (answer.shown != shown || (shown && !Same(answer.data, data, kBlockSize)))) {
    answer.differed = true;  // one of the two was another block's
  }
  answer.kind = kind;
  answer.shown = shown;
  if (shown) memcpy(answer.data, data, kBlockSize);
}

void Session::Release(int block) {
  Answer &answer = answers_[block];
  if (!answer.unconfirmed) return;
  answer.unconfirmed = false;
  --unconfirmed_;
}

void Session::Revise(int block, const unsigned char *data) {
  Answer &answer = answers_[block];
  answer.revised = true;
  answer.refused = data == nullptr;
  if (data != nullptr) memcpy(answer.revision, data, kBlockSize);
}

void Session::StartCall() {
  deadline_ns_ = NowNs() + kCallWindows * WindowNs();
}

bool Session::Affordable() const {
  return NowNs() + WindowNs() <= deadline_ns_;
}

void Session::Count(Outcome outcome) {
  switch (outcome) {
    case Outcome::kNoReply:
      ++health_.timeouts;
      break;
    case Outcome::kCorrupt:
      ++health_.corrupt;
      break;
    case Outcome::kForeign:
      ++health_.foreign;
      break;
    case Outcome::kOtherStatus:
      ++health_.other_status;
      break;
    case Outcome::kAmbiguous:
      ++health_.ambiguous;
      break;
    default:
      break;
  }
}

Outcome Session::Once(const Request &request) {
  static const unsigned char kCodes[] = {card::kSeek, card::kVerify, card::kRead, card::kWrite};
  unsigned char payload[2 + kBlockSize];
  int length = 0;
  switch (request.kind) {
    case Kind::kSeek:
      break;
    case Kind::kVerify:
      payload[0] = static_cast<unsigned char>(request.selector1);
      payload[1] = static_cast<unsigned char>(request.selector2);
      memcpy(payload + 2, request.bytes, kKeySize);
      length = 2 + kKeySize;
      break;
    case Kind::kRead:
      payload[0] = static_cast<unsigned char>(request.selector1);
      length = 1;
      break;
    case Kind::kWrite:
      payload[0] = static_cast<unsigned char>(request.selector1);
      memcpy(payload + 1, request.bytes, kBlockSize);
      length = 1 + kBlockSize;
      break;
  }
  ++exchanges_;
  Outcome outcome = card::Transact(kCodes[static_cast<int>(request.kind)], payload, length,
                                   observer_, &reply_, card::ReplyWait{reply_window_ms_, &cancel_});
  if (outcome == Outcome::kOk && request.out != nullptr) {
    // A UID or a block of the wrong length is no answer to the command.
    const int got = reply_.payload_length;
    const bool fits = request.kind == Kind::kSeek ? IsUidLength(got) : got == kBlockSize;
    if (fits) {
      memcpy(request.out, reply_.payload, got);
      copied_ = got;
    } else {
      outcome = Outcome::kCorrupt;
    }
  }
  if (outcome == Outcome::kRefused || outcome == Outcome::kNoCard) last_result_ = reply_.result;
  if (outcome == Outcome::kRefused && request.kind == Kind::kVerify) {
    outcome = Outcome::kKeyRefused;
  }
  // A card that refused a command, or was not there, answers nothing but a
  // seek until it is selected again.
  const bool own_reply = outcome == Outcome::kOk || outcome == Outcome::kRefused ||
                         outcome == Outcome::kKeyRefused || outcome == Outcome::kNoCard;
  if (own_reply && outcome != Outcome::kOk) ForgetSelection();
  // A frame that came with more, or before the command, may be the true
  // reply to one before it; a reply to another command shows the line out
  // of step; and what came while nothing was taken is gone unseen. After
  // any of them, the answers not yet confirmed are read again.
  if (ReplyUnseen(outcome)) doubt_ = true;
  // A reply of this kind, alone on the line, cannot be a copy of a reply of
  // another kind: those that came before it were their commands' own.
  if (own_reply && !doubt_) ConfirmOtherKinds(request.kind);
  Count(outcome);
  return outcome;
}

Outcome Session::Exchange(const Request &request) {
  if (!recovering_) return Command(request);
  if (!Affordable()) return recovery_failure_;
  return Once(request);
}

Outcome Session::Command(const Request &request) {
  Outcome outcome = Once(request);
  for (int retry = 0; IsLineFailure(outcome) && retry < kRetries && Affordable(); ++retry) {
    ++health_.retries;
    recovering_ = true;
    recovery_failure_ = outcome;
    outcome = Recover(request, outcome);
    recovering_ = false;
  }
  if (ReplyUnseen(outcome)) ForgetSelection();  // the next call selects the card again
  return outcome;
}

void Session::DrainLine() {
  ForgetSelection();
  const long long left_ms = (deadline_ns_ - NowNs() - WindowNs()) / kNsPerMs;
  const int drain_ms = left_ms < kLongestDrainMs ? static_cast<int>(left_ms) : kLongestDrainMs;
  if (drain_ms > 0) card::DrainUntilQuiet(kQuietMs, drain_ms, observer_, &cancel_);  // mutate: skip
}

Outcome Session::Recover(const Request &request, Outcome failure) {
  // A command that found bytes waiting was never sent.
  const bool sent = !(failure == Outcome::kAmbiguous && reply_.waiting_before);
  DrainLine();
  if (request.kind == Kind::kSeek) return Exchange(request);
  Outcome outcome = Select();
  // A trailer write settles first which key opens its sector now.
  bool applied = false;
  if (outcome == Outcome::kOk && request.kind == Kind::kWrite && sent) {
    outcome = WriteApplied(request, &applied);
  }
  if (outcome == Outcome::kOk && doubt_) outcome = RecheckUnconfirmed();
  if (outcome != Outcome::kOk || applied) return outcome;
  if (request.kind == Kind::kVerify) {
    if (!selected_ && (outcome = Select()) != Outcome::kOk) return outcome;
    return Exchange(request);
  }
  outcome = EnsureSector(SectorOf(request.selector1));
  return outcome == Outcome::kOk ? Exchange(request) : outcome;
}

Outcome Session::Select() {
  unsigned char uid[kMaxUid];
  const Outcome outcome = Exchange(Request{Kind::kSeek, 0, 0, nullptr, uid});  // mutate: skip
  if (outcome != Outcome::kOk) return outcome;
  if (uid_length_ != 0 && (copied_ != uid_length_ || !Same(uid, uid_, copied_))) {
    ForgetCard();
    return Outcome::kCardChanged;
  }
  memcpy(uid_, uid, copied_);
  uid_length_ = copied_;
  selected_ = true;
  return Outcome::kOk;
}

Outcome Session::OpenSector(int sector, bool key_b, const unsigned char *key) {
  held_sector_ = -1;
  // A card that refused the last key has halted: it answers a seek only.
  if (!selected_) {
    const Outcome outcome = Select();
    if (outcome != Outcome::kOk) return outcome;
  }
  const Outcome outcome =
      Exchange(Request{Kind::kVerify, sector, key_b ? kKeyTypeB : kKeyTypeA, key, nullptr});
  if (outcome != Outcome::kOk) return outcome;
  held_sector_ = sector;
  Remember(sector, key_b, key);
  return outcome;
}

Outcome Session::EnsureSector(int sector) {
  if (!selected_) {
    const Outcome outcome = Select();
    if (outcome != Outcome::kOk) return outcome;
  }
  if (held_sector_ == sector) return Outcome::kOk;
  const SectorKey &key = keys_[sector];
  if (!key.known) return Outcome::kNoKey;
  unsigned char copy[kKeySize];
  memcpy(copy, key.key, kKeySize);
  return OpenSector(sector, key.key_b, copy);
}

void Session::Remember(int sector, bool key_b, const unsigned char *key) {
  SectorKey &remembered = keys_[sector];
  remembered.known = true;
  remembered.key_b = key_b;
  memcpy(remembered.key, key, kKeySize);
}

Outcome Session::RecheckUnconfirmed() {
  for (int block = 0; block < kMaxBlocks; ++block) {
    Answer &answer = answers_[block];
    if (!answer.unconfirmed) continue;
    const Outcome outcome = RecheckOne(block, &answer);
    if (outcome != Outcome::kOk) return outcome;
  }
  doubt_ = false;
  return Outcome::kOk;
}

Outcome Session::RecheckOne(int block, Answer *answer) {
  Outcome outcome = EnsureSector(SectorOf(block));
  unsigned char now[kBlockSize];
  if (outcome == Outcome::kOk) outcome = Exchange(Request{Kind::kRead, block, 0, nullptr, now});
  if (ReplyUnseen(outcome) || outcome == Outcome::kCardChanged || outcome == Outcome::kNoCard) {
    return outcome;
  }
  if (outcome != Outcome::kOk) {
    // A block the card will not show now was never shown by it: the data
    // handed on was another command's. A write whose block this key may not
    // read stays as unknown as it was.
    if (answer->kind == Kind::kRead && answer->shown) Revise(block, nullptr);
    Release(block);
    return Outcome::kOk;
  }
  if (!answer->shown || answer->differed || !Same(now, answer->data, kBlockSize)) {
    Revise(block, now);
  }
  // What the card shows now waits for proof in its turn.
  answer->kind = Kind::kRead;
  answer->shown = true;
  answer->differed = false;
  memcpy(answer->data, now, kBlockSize);
  return Outcome::kOk;
}

Outcome Session::Confirm() {
  if (unconfirmed_ == 0) return Outcome::kOk;
  StartCall();
  Outcome outcome = Outcome::kOk;
  if (doubt_) {
    // A call that gave up left its answers in doubt: bring the line back
    // in step and read them again first.
    recovering_ = true;
    recovery_failure_ = Outcome::kAmbiguous;
    DrainLine();
    outcome = Select();
    if (outcome == Outcome::kOk) outcome = RecheckUnconfirmed();
    recovering_ = false;
  }
  if (outcome == Outcome::kOk && unconfirmed_ > 0) outcome = ConfirmingExchange();
  if (ReplyUnseen(outcome) || outcome == Outcome::kCardChanged || outcome == Outcome::kNoCard ||
      outcome == Outcome::kNotSent) {
    return outcome;
  }
  return unconfirmed_ == 0 ? Outcome::kOk : Outcome::kAmbiguous;
}

Outcome Session::ConfirmingExchange() {
  // The sector the module holds, else that of the first answer: its key
  // is known, since the answer needed it. (Every answer waiting is of the
  // sector held, when one is.)
  int sector = selected_ ? held_sector_ : -1;
  for (int block = 0; sector < 0 && block < kMaxBlocks; ++block) {  // mutate: skip
    if (answers_[block].unconfirmed) sector = SectorOf(block);
  }
  const SectorKey key = keys_[sector];
  return OpenSector(sector, key.key_b, key.key);
}

Outcome Session::WriteApplied(const Request &request, bool *applied) {
  const int block = request.selector1;
  if (IsTrailer(block)) return TrailerApplied(block, request.bytes, applied);
  Outcome outcome = EnsureSector(SectorOf(block));
  unsigned char now[kBlockSize];
  if (outcome == Outcome::kOk) outcome = Exchange(Request{Kind::kRead, block, 0, nullptr, now});
  if (outcome == Outcome::kOk) *applied = Same(now, request.bytes, kBlockSize);
  // A key that may not read the block leaves it unknown: write it again.
  return outcome == Outcome::kRefused ? Outcome::kOk : outcome;
}

Outcome Session::ReadTrailerWith(int sector, bool key_b, const unsigned char *key,
                                 unsigned char *now) {
  unsigned char copy[kKeySize];
  memcpy(copy, key, kKeySize);
  const Outcome outcome = OpenSector(sector, key_b, copy);
  if (outcome != Outcome::kOk) return outcome;
  return Exchange(Request{Kind::kRead, TrailerOf(sector), 0, nullptr, now});
}

Outcome Session::TrailerApplied(int block, const unsigned char *data, bool *applied) {
  const int sector = SectorOf(block);
  const SectorKey before = keys_[sector];
  // The new keys first: once the card took the write, the old one may open
  // nothing. Key B authenticates only where the access bits keep it secret.
  const bool new_key_b_opens = !KeyBReadable(data);
  const bool kKeyTypes[] = {false, true};
  for (const bool key_b : kKeyTypes) {
    if (key_b && !new_key_b_opens) continue;
    unsigned char now[kBlockSize];
    const Outcome outcome = ReadTrailerWith(sector, key_b, data + (key_b ? kKeyBOffset : 0), now);
    if (outcome == Outcome::kKeyRefused || outcome == Outcome::kRefused) continue;
    if (outcome != Outcome::kOk) return outcome;
    // The card shows the access bits, the user byte, and key B where key A
    // may read it; key A never.
    *applied = Same(now + kAccessBitsOffset, data + kAccessBitsOffset, kAccessBitsAndUserByte) &&
               (new_key_b_opens || Same(now + kKeyBOffset, data + kKeyBOffset, kKeySize));
    const unsigned char *key = data + (key_b ? kKeyBOffset : 0);
    const bool old_key = key_b == before.key_b && Same(key, before.key, kKeySize);
    trailer_key_ = *applied || !old_key ? TrailerKey::kNewKey : TrailerKey::kOldKey;
    return Outcome::kOk;
  }
  // The old key, unless it was tried as a new one: where it opens, the card
  // has not taken the write, whose keys or bits would refuse it.
  // (A key refused twice gives the same answer: trying it again costs only time.)
  const unsigned char *new_key = data + (before.key_b ? kKeyBOffset : 0);  // mutate: skip
  const bool tried = Same(before.key, new_key, kKeySize) && (!before.key_b || new_key_b_opens);
  unsigned char copy[kKeySize];
  memcpy(copy, before.key, kKeySize);
  const Outcome outcome = tried ? Outcome::kKeyRefused : OpenSector(sector, before.key_b, copy);
  if (outcome == Outcome::kOk) trailer_key_ = TrailerKey::kOldKey;
  if (outcome == Outcome::kKeyRefused) trailer_key_ = TrailerKey::kUnknown;
  return outcome;
}

Outcome Session::Seek(unsigned char *uid, int *uid_length) {
  StartCall();
  ForgetSelection();
  unsigned char got[kMaxUid];
  const Outcome outcome =
      Command(Request{Kind::kSeek, 0, 0, nullptr, got});  // mutate: skip (a seek sends no selector)
  if (outcome != Outcome::kOk) return outcome;
  if (copied_ != uid_length_ || !Same(got, uid_, copied_)) ForgetCard();
  memcpy(uid_, got, copied_);
  uid_length_ = copied_;
  selected_ = true;
  memcpy(uid, got, copied_);
  *uid_length = copied_;
  return outcome;
}

Outcome Session::Authenticate(int sector, bool key_b, const unsigned char *key) {
  if (!InRange(sector, kMaxSectors)) return Outcome::kNotSent;
  StartCall();
  unsigned char copy[kKeySize];
  memcpy(copy, key, kKeySize);
  return OpenSector(sector, key_b, copy);
}

Outcome Session::Read(int block, unsigned char *data) {
  if (!InRange(block, kMaxBlocks)) return Outcome::kNotSent;
  StartCall();
  Outcome outcome = EnsureSector(SectorOf(block));
  if (outcome != Outcome::kOk) return outcome;
  unsigned char got[kBlockSize];
  outcome = Command(Request{Kind::kRead, block, 0, nullptr, got});  // mutate: skip (no key type)
  // A refusal is an answer too: another command's, it kept a block back.
  if (outcome == Outcome::kRefused) Hold(Kind::kRead, block, nullptr);
  if (outcome != Outcome::kOk) return outcome;
  memcpy(data, got, kBlockSize);
  Hold(Kind::kRead, block, got);
  return outcome;
}

Outcome Session::Write(int block, const unsigned char *data) {
  if (!InRange(block, kMaxBlocks)) return Outcome::kNotSent;
  StartCall();
  trailer_key_ = TrailerKey::kNotInDoubt;
  // What was read of the block before is overwritten, right or wrong.
  Release(block);
  Outcome outcome = EnsureSector(SectorOf(block));
  if (outcome != Outcome::kOk) return outcome;
  unsigned char copy[kBlockSize];
  memcpy(copy, data, kBlockSize);
  outcome = Command(Request{Kind::kWrite, block, 0, copy, nullptr});
  if (outcome != Outcome::kOk) return outcome;
  if (IsTrailer(block)) {
    // The sector opens now with the trailer's key of the type that held
    // it, or its key A where the new access bits make key B readable. The
    // module still holds it with the old key: the next command on it
    // authenticates with the new one, and so proves it.
    const int sector = SectorOf(block);
    const bool key_b = keys_[sector].key_b && !KeyBReadable(copy);
    Remember(sector, key_b, copy + (key_b ? kKeyBOffset : 0));
    held_sector_ = -1;
  } else {
    Hold(Kind::kWrite, block, copy);
  }
  return outcome;
}

Outcome Session::Raw(int module, int command, const unsigned char *payload, int length,
                     card::Reply *reply) {
  ForgetSelection();  // the module holds whatever the frame made it hold
  ++exchanges_;
  const Outcome outcome = card::Transfer(module, command, payload, length, observer_, reply);
  Count(outcome);
  return outcome;
}

}  // namespace session
}  // namespace cmifare
