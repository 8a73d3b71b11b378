// A reader module with a MIFARE Classic card in its field, as seen through
// its command frames.
#ifndef CMIFARE_TOOLS_READER_MODULE_H
#define CMIFARE_TOOLS_READER_MODULE_H

#include <stddef.h>
#include <stdint.h>

#include <chrono>

#include "common/mifare.h"

namespace cmifare_tools {

constexpr size_t kMaxReply = 255;
constexpr int kMaxCardSize = 4096;

constexpr uint8_t kDefaultUid[4] = {0xA1, 0xB2, 0xC3, 0xD4};
constexpr uint8_t kModuleCode = 5;
constexpr uint8_t kSeek = 0x30;
constexpr uint8_t kVerify = 0x34;
constexpr uint8_t kRead = 0x35;
constexpr uint8_t kWrite = 0x36;
constexpr uint8_t kKeyA = 0x60;
constexpr uint8_t kKeyB = 0x61;

// Result bytes of the simulated module.
enum Result : uint8_t {
  kNoCard = 0,            // no card in the field
  kOk = 1,                // success
  kAuthFailed = 2,        // key refused (wrong, key B readable, or the sector blocked)
  kNotAuthenticated = 3,  // the block's sector is not the one last authenticated
  kBadRequest = 4,        // payload of the wrong size, sector, block or key type out of range
  kReadOnly = 5,          // block 0 (manufacturer block) cannot be written
  kAccessDenied = 6,      // the sector's access bits forbid it to the key that authenticated
  kNotSelected = 7,       // the card is not selected (after a refusal, 2, 3, 5 or 6): seek first
};
constexpr uint8_t kStatusOk = 1;
constexpr uint8_t kStatusUnknownCommand = 2;

// The card's memory in the usual dump layout: its blocks in order, 16
// bytes each.
struct Card {
  Geometry geometry;
  uint8_t uid[7];
  size_t uid_length;
  uint8_t bytes[kMaxCardSize];

  // Keys FF FF FF FF FF FF, transport access bits FF 07 80 69, data blocks
  // zero; block 0 holds the UID (with its check byte when 4 bytes long),
  // SAK and ATQA of the card type. `uid_length` is 4 or 7.
  static Card FactoryFresh(const Geometry &geometry = Geometry(), const uint8_t *uid = kDefaultUid,
                           size_t uid_length = 4);
  // A card of the dump's size; false for any other size, or a
  // `uid_length` other than 4 or 7. The UID is block 0's first
  // `uid_length` bytes: where the dump says how long it is, only its
  // reader knows.
  static bool FromDump(const uint8_t *dump, size_t size, size_t uid_length, Card *card);
  uint8_t *block(int n) { return bytes + n * kBlockSize; }
  const uint8_t *block(int n) const { return bytes + n * kBlockSize; }
};

// The sum of `length` bytes modulo 256.
uint8_t Checksum(const uint8_t *bytes, size_t length);

// Builds a reply frame: status byte, command code, then `body` (the result
// byte and the payload). Returns its length.
size_t BuildReply(uint8_t status, uint8_t command, const uint8_t *body, size_t body_length,
                  uint8_t *reply);

// Recomputes the checksum of a frame whose bytes were changed.
void Reseal(uint8_t *frame, size_t length);

// When the card is in the field, in milliseconds from the module's start:
// from `arrives_ms` on, and until `leaves_ms` unless that is kNever.
struct CardPresence {
  static constexpr long long kNever = -1;
  long long arrives_ms = 0;
  long long leaves_ms = kNever;
};

class ReaderModule {
 public:
  // The module starts when it is made: a card presented later is counted
  // from here.
  ReaderModule(const Card &card, const CardPresence &presence)
      : card_(card), presence_(presence), start_(std::chrono::steady_clock::now()) {}
  ReaderModule(const Card &card, bool card_present)
      : ReaderModule(card, card_present
                               ? CardPresence{}
                               : CardPresence{CardPresence::kNever, CardPresence::kNever}) {}

  // Answers one well-formed command frame with one reply frame in `reply`
  // (room for kMaxReply bytes); returns the reply's length. With
  // `store_writes` false a write is acknowledged and nothing is stored.
  size_t Answer(const uint8_t *frame, size_t length, uint8_t *reply, bool store_writes = true);

  const Card &card() const { return card_; }

 private:
  uint8_t Seek(uint8_t *payload, size_t *payload_length);
  uint8_t Verify(const uint8_t *request, size_t length);
  uint8_t Read(const uint8_t *request, size_t length, uint8_t *payload, size_t *payload_length);
  uint8_t Write(const uint8_t *request, size_t length);
  uint8_t CheckBlockAccess(int block) const;
  void ReadTrailer(int block, uint8_t *payload) const;
  uint8_t WriteTrailer(int block, const uint8_t *data);
  // The conditions of the authenticated sector: always consistent, since a
  // sector whose access bits are not never authenticates.
  AccessConditions Conditions() const;
  // A card that refuses a key, a read or a write halts: it answers nothing
  // but a seek until it is selected again.
  static bool HaltsTheCard(uint8_t result) {
    return result == kAuthFailed || result == kNotAuthenticated || result == kAccessDenied ||
           result == kReadOnly;
  }
  uint8_t Deselect(uint8_t result);
  bool CardInField() const;

  Card card_;
  CardPresence presence_;
  std::chrono::steady_clock::time_point start_;
  // A real card starts unselected: the reader selects it with a seek.
  bool selected_ = false;
  int authenticated_sector_ = -1;
  bool authenticated_with_key_b_ = false;
};

// Collects command frames from a byte stream. The length is the 16-bit
// declared length; a frame whose checksum fails is dropped.
class CommandFrameReader {
 public:
  // True when `byte` completes a frame, then available as frame()/length().
  bool Feed(uint8_t byte);
  const uint8_t *frame() const { return frame_; }
  size_t length() const { return collected_; }

 private:
  uint8_t frame_[2048];
  size_t collected_ = 0;
  size_t declared_ = 0;
  bool complete_ = false;
};

}  // namespace cmifare_tools

#endif  // CMIFARE_TOOLS_READER_MODULE_H
