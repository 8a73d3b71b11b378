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
constexpr long long kCallBudgetNs = 6000 * kNsPerMs;
constexpr long long kWindowNs = card::kReplyWindowMs * kNsPerMs;

constexpr int kKeyBOffset = 10;
constexpr int kAccessBitsOffset = 6;
constexpr int kAccessBitsAndUserByte = 4;

bool Same(const unsigned char *a, const unsigned char *b, int length) {
  return memcmp(a, b, length) == 0;
}

bool InRange(int value, int limit) {
  return value >= 0 && value < limit;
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
  return block < 128 ? block / 4 : 32 + (block - 128) / 16;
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
  ForgetCard();
}

void Session::ForgetSelection() {
  selected_ = false;
  held_sector_ = -1;
}

void Session::ForgetCard() {
  ForgetSelection();
  uid_length_ = 0;
  for (SectorKey &key : keys_) key.known = false;
  last_read_.valid = false;
  doubt_ = false;
  revised_ = false;
}

bool Session::TakeRevision(int *block, unsigned char *data) {
  if (!revised_) return false;
  revised_ = false;
  *block = revised_block_;
  memcpy(data, revised_data_, kBlockSize);
  return true;
}

void Session::StartCall() {
  deadline_ns_ = NowNs() + kCallBudgetNs;
}

bool Session::Affordable() const {
  return NowNs() + kWindowNs <= deadline_ns_;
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
  Outcome outcome =
      card::Transact(kCodes[static_cast<int>(request.kind)], payload, length, observer_, &reply_);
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
  if (outcome == Outcome::kRefused || outcome == Outcome::kKeyRefused ||
      outcome == Outcome::kNoCard) {
    ForgetSelection();
  }
  // A frame that came with more, or before the command, may be the true
  // reply to the one before it: that answer is in doubt too. So is it when
  // a reply to another command comes: the line is out of step, and the
  // answer before may have been a copy that came ahead of its own.
  if (outcome == Outcome::kAmbiguous || outcome == Outcome::kForeign) doubt_ = true;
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
  if (IsLineFailure(outcome)) ForgetSelection();  // the next call selects the card again
  return outcome;
}

Outcome Session::Recover(const Request &request, Outcome failure) {
  // A command that found bytes waiting was never sent.
  const bool sent = !(failure == Outcome::kAmbiguous && reply_.waiting_before);
  ForgetSelection();
  const long long left_ms = (deadline_ns_ - NowNs() - kWindowNs) / kNsPerMs;
  const int drain_ms = left_ms < kLongestDrainMs ? static_cast<int>(left_ms) : kLongestDrainMs;
  if (drain_ms > 0) card::DrainUntilQuiet(kQuietMs, drain_ms, observer_);
  if (request.kind == Kind::kSeek) return Exchange(request);
  Outcome outcome = Select();
  if (outcome == Outcome::kOk && doubt_) outcome = RecheckLastRead();
  if (outcome != Outcome::kOk) return outcome;
  if (request.kind == Kind::kVerify) return Exchange(request);
  if (request.kind == Kind::kWrite && sent) {
    bool applied = false;
    outcome = WriteApplied(request, &applied);
    if (outcome != Outcome::kOk || applied) return outcome;
  }
  outcome = EnsureSector(SectorOf(request.selector1));
  return outcome == Outcome::kOk ? Exchange(request) : outcome;
}

Outcome Session::Select() {
  unsigned char uid[kMaxUid];
  const Outcome outcome = Exchange(Request{Kind::kSeek, 0, 0, nullptr, uid});
  if (outcome != Outcome::kOk) return outcome;
  if (uid_length_ != 0 && (copied_ != uid_length_ || !Same(uid, uid_, copied_))) {
    ForgetCard();
    return Outcome::kCardChanged;
  }
  memcpy(uid_, uid, copied_);
  uid_length_ = copied_;
  selected_ = true;
  held_sector_ = -1;
  return Outcome::kOk;
}

Outcome Session::OpenSector(int sector, bool key_b, const unsigned char *key) {
  held_sector_ = -1;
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

Outcome Session::RecheckLastRead() {
  if (!last_read_.valid) {
    doubt_ = false;
    return Outcome::kOk;
  }
  Outcome outcome = EnsureSector(SectorOf(last_read_.block));
  unsigned char now[kBlockSize];
  if (outcome == Outcome::kOk) {
    outcome = Exchange(Request{Kind::kRead, last_read_.block, 0, nullptr, now});
  }
  if (IsLineFailure(outcome) || outcome == Outcome::kCardChanged) return outcome;
  doubt_ = false;
  if (outcome == Outcome::kOk && !Same(now, last_read_.data, kBlockSize)) {
    revised_ = true;
    revised_block_ = last_read_.block;
    memcpy(revised_data_, now, kBlockSize);
    memcpy(last_read_.data, now, kBlockSize);
  }
  return Outcome::kOk;  // a block that cannot be read again cannot be checked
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

Outcome Session::TrailerApplied(int block, const unsigned char *data, bool *applied) {
  const int sector = SectorOf(block);
  const SectorKey before = keys_[sector];
  const unsigned char *new_key = data + (before.key_b ? kKeyBOffset : 0);
  const bool key_changes = !Same(new_key, before.key, kKeySize);
  // The new key first: when the card took the write, the old one opens
  // nothing any more.
  Outcome outcome = OpenSector(sector, before.key_b, new_key);
  if (outcome == Outcome::kOk) {
    unsigned char now[kBlockSize];
    const Outcome read = Exchange(Request{Kind::kRead, block, 0, nullptr, now});
    if (IsLineFailure(read)) return read;
    const bool bits_match =
        read == Outcome::kOk &&
        Same(now + kAccessBitsOffset, data + kAccessBitsOffset, kAccessBitsAndUserByte);
    const bool key_b_matches = before.key_b || !KeyBReadable(data) ||
                               Same(now + kKeyBOffset, data + kKeyBOffset, kKeySize);
    *applied = bits_match && key_b_matches;
    trailer_key_ = key_changes || *applied ? TrailerKey::kNewKey : TrailerKey::kOldKey;
    if (read == Outcome::kOk) return Outcome::kOk;
    return EnsureSector(sector);  // the refused read halted the card
  }
  if (outcome != Outcome::kKeyRefused || !key_changes) {
    if (outcome == Outcome::kKeyRefused) trailer_key_ = TrailerKey::kUnknown;
    return outcome;
  }
  outcome = Select();
  if (outcome == Outcome::kOk) outcome = OpenSector(sector, before.key_b, before.key);
  if (outcome == Outcome::kOk) {
    trailer_key_ = TrailerKey::kOldKey;
    return outcome;
  }
  if (!IsLineFailure(outcome)) trailer_key_ = TrailerKey::kUnknown;
  return outcome;
}

Outcome Session::Seek(unsigned char *uid, int *uid_length) {
  StartCall();
  ForgetSelection();
  unsigned char got[kMaxUid];
  const Outcome outcome = Command(Request{Kind::kSeek, 0, 0, nullptr, got});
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
  held_sector_ = -1;
  if (!selected_) {
    const Outcome outcome = Select();
    if (outcome != Outcome::kOk) return outcome;
  }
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
  outcome = Command(Request{Kind::kRead, block, 0, nullptr, got});
  if (outcome != Outcome::kOk) return outcome;
  memcpy(data, got, kBlockSize);
  last_read_.valid = true;
  last_read_.block = block;
  memcpy(last_read_.data, got, kBlockSize);
  return outcome;
}

Outcome Session::Write(int block, const unsigned char *data) {
  if (!InRange(block, kMaxBlocks)) return Outcome::kNotSent;
  StartCall();
  trailer_key_ = TrailerKey::kNotInDoubt;
  Outcome outcome = EnsureSector(SectorOf(block));
  if (outcome != Outcome::kOk) return outcome;
  unsigned char copy[kBlockSize];
  memcpy(copy, data, kBlockSize);
  outcome = Command(Request{Kind::kWrite, block, 0, copy, nullptr});
  if (outcome != Outcome::kOk) return outcome;
  if (IsTrailer(block)) {
    // The key that holds the sector is now the one the trailer holds.
    const bool key_b = keys_[SectorOf(block)].key_b;
    Remember(SectorOf(block), key_b, copy + (key_b ? kKeyBOffset : 0));
    last_read_.valid = false;
  } else {
    // What the card should now hold, checked like a read if doubt arises.
    last_read_.valid = true;
    last_read_.block = block;
    memcpy(last_read_.data, copy, kBlockSize);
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
