#include "reader_module.h"

#include <string.h>

namespace cmifare_tools {

namespace {

constexpr size_t kHeader = 7;  // start byte .. command code

struct CardType {
  int size;
  uint8_t sak;
  uint8_t atqa;  // 4-byte UID; a 7-byte UID adds 0x40
};
constexpr CardType kCardTypes[] = {
    {320, 0x09, 0x04}, {1024, 0x08, 0x04}, {2048, 0x19, 0x04}, {4096, 0x18, 0x02}};

const CardType &TypeOf(const Geometry &geometry) {
  for (const CardType &type : kCardTypes) {
    if (type.size == geometry.size()) return type;
  }
  return kCardTypes[1];
}

}  // namespace

Card Card::FactoryFresh(const Geometry &geometry, const uint8_t *uid, size_t uid_length) {
  static const uint8_t kTrailer[kBlockSize] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
                                               0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Card card{};
  card.geometry = geometry;
  card.uid_length = uid_length == 7 ? 7 : 4;
  memcpy(card.uid, uid, card.uid_length);
  const CardType &type = TypeOf(geometry);
  uint8_t *manufacturer = card.block(0);
  memcpy(manufacturer, uid, card.uid_length);
  size_t at = card.uid_length;
  if (card.uid_length == 4) manufacturer[at++] = uid[0] ^ uid[1] ^ uid[2] ^ uid[3];  // BCC
  manufacturer[at++] = type.sak;
  manufacturer[at++] = card.uid_length == 4 ? type.atqa : type.atqa | 0x40;
  manufacturer[at] = 0x00;
  for (int sector = 0; sector < geometry.sectors(); ++sector) {
    memcpy(card.block(Geometry::TrailerOf(sector)), kTrailer, kBlockSize);
  }
  return card;
}

bool Card::FromDump(const uint8_t *dump, size_t size, size_t uid_length, Card *card) {
  Geometry geometry;
  if (size > kMaxCardSize || !Geometry::FromSize(static_cast<int>(size), &geometry)) return false;
  if (uid_length != 4 && uid_length != 7) return false;
  *card = Card{};
  card->geometry = geometry;
  card->uid_length = uid_length;
  memcpy(card->uid, dump, uid_length);
  memcpy(card->bytes, dump, size);
  return true;
}

uint8_t Checksum(const uint8_t *bytes, size_t length) {
  unsigned sum = 0;
  for (size_t i = 0; i < length; ++i) sum += bytes[i];
  return static_cast<uint8_t>(sum);
}

size_t BuildReply(uint8_t status, uint8_t command, const uint8_t *body, size_t body_length,
                  uint8_t *reply) {
  const size_t length = kHeader + body_length + 1;
  reply[0] = 0x1E;
  reply[1] = static_cast<uint8_t>(length >> 8);
  reply[2] = static_cast<uint8_t>(length);
  reply[3] = kModuleCode;
  reply[4] = 0x00;
  reply[5] = status;
  reply[6] = command;
  if (body_length > 0) memcpy(reply + kHeader, body, body_length);
  Reseal(reply, length);
  return length;
}

void Reseal(uint8_t *frame, size_t length) {
  frame[length - 1] = Checksum(frame, length - 1);
}

size_t ReaderModule::Answer(const uint8_t *frame, size_t length, uint8_t *reply,
                            bool store_writes) {
  const uint8_t command = frame[6];
  const uint8_t *request = frame + kHeader;
  const size_t request_length = length - kHeader - 1;
  uint8_t body[1 + kBlockSize];
  size_t payload_length = 0;
  switch (command) {
    case kSeek:
      body[0] = Seek(body + 1, &payload_length);
      break;
    case kVerify:
      body[0] = Verify(request, request_length);
      break;
    case kRead:
      body[0] = Read(request, request_length, body + 1, &payload_length);
      break;
    case kWrite:
      body[0] = store_writes ? Write(request, request_length) : uint8_t{kOk};
      break;
    default:
      body[0] = kBadRequest;
      return BuildReply(kStatusUnknownCommand, command, body, 1, reply);
  }
  if (HaltsTheCard(body[0])) Deselect(body[0]);
  return BuildReply(kStatusOk, command, body, 1 + payload_length, reply);
}

uint8_t ReaderModule::Deselect(uint8_t result) {
  selected_ = false;
  authenticated_sector_ = -1;
  return result;
}

bool ReaderModule::CardInField() const {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start_)
                           .count();
  return presence_.arrives_ms != CardPresence::kNever && ms >= presence_.arrives_ms &&
         (presence_.leaves_ms == CardPresence::kNever || ms < presence_.leaves_ms);
}

uint8_t ReaderModule::Seek(uint8_t *payload, size_t *payload_length) {
  // Selecting the card again ends any authentication, as on a real card.
  authenticated_sector_ = -1;
  if (!CardInField()) return Deselect(kNoCard);
  selected_ = true;
  memcpy(payload, card_.uid, card_.uid_length);
  *payload_length = card_.uid_length;
  return kOk;
}

uint8_t ReaderModule::Verify(const uint8_t *request, size_t length) {
  if (!CardInField()) return kNoCard;
  if (!selected_) return kNotSelected;
  if (length != 2 + kKeyLength) return kBadRequest;
  const int sector = request[0];
  const uint8_t key_type = request[1];
  if (!card_.geometry.HasSector(sector) || (key_type != kKeyA && key_type != kKeyB)) {
    return kBadRequest;
  }
  const bool key_b = key_type == kKeyB;
  const uint8_t *trailer = card_.block(Geometry::TrailerOf(sector));
  AccessConditions conditions;
  if (!AccessConditions::Decode(trailer + kAccessBitsOffset, &conditions)) {
    return kAuthFailed;  // the sector is blocked for good
  }
  if (key_b && conditions.KeyBIsReadable()) return kAuthFailed;
  const uint8_t *key = key_b ? trailer + kKeyBOffset : trailer;
  if (memcmp(key, request + 2, kKeyLength) != 0) return kAuthFailed;
  authenticated_sector_ = sector;
  authenticated_with_key_b_ = key_b;
  return kOk;
}

uint8_t ReaderModule::CheckBlockAccess(int block) const {
  if (!CardInField()) return kNoCard;
  if (!selected_) return kNotSelected;
  if (!card_.geometry.HasBlock(block)) return kBadRequest;
  if (Geometry::SectorOf(block) != authenticated_sector_) return kNotAuthenticated;
  return kOk;
}

AccessConditions ReaderModule::Conditions() const {
  AccessConditions conditions;
  AccessConditions::Decode(
      card_.block(Geometry::TrailerOf(authenticated_sector_)) + kAccessBitsOffset, &conditions);
  return conditions;
}

uint8_t ReaderModule::Read(const uint8_t *request, size_t length, uint8_t *payload,
                           size_t *payload_length) {
  if (length != 1) return CardInField() ? kBadRequest : kNoCard;
  const int block = request[0];
  const uint8_t access = CheckBlockAccess(block);
  if (access != kOk) return access;
  if (Geometry::IsTrailer(block)) {
    ReadTrailer(block, payload);
  } else {
    const DataPermissions permissions = Conditions().data(Geometry::GroupOf(block));
    if (!Grants(permissions.read, authenticated_with_key_b_)) return kAccessDenied;
    memcpy(payload, card_.block(block), kBlockSize);
  }
  *payload_length = kBlockSize;
  return kOk;
}

// Key A never reads back; the access bits and key B read as zeros where
// the authenticating key may not read them.
void ReaderModule::ReadTrailer(int block, uint8_t *payload) const {
  const TrailerPermissions permissions = Conditions().trailer();
  const bool key_b = authenticated_with_key_b_;
  memset(payload, 0, kBlockSize);
  const uint8_t *stored = card_.block(block);
  if (Grants(permissions.read_access_bits, key_b)) {
    memcpy(payload + kAccessBitsOffset, stored + kAccessBitsOffset, 4);
  }
  if (Grants(permissions.read_key_b, key_b)) {
    memcpy(payload + kKeyBOffset, stored + kKeyBOffset, kKeyLength);
  }
}

uint8_t ReaderModule::Write(const uint8_t *request, size_t length) {
  if (length != 1 + kBlockSize) return CardInField() ? kBadRequest : kNoCard;
  const int block = request[0];
  const uint8_t access = CheckBlockAccess(block);
  if (access != kOk) return access;
  if (block == 0) return kReadOnly;
  if (Geometry::IsTrailer(block)) return WriteTrailer(block, request + 1);
  const DataPermissions permissions = Conditions().data(Geometry::GroupOf(block));
  if (!Grants(permissions.write, authenticated_with_key_b_)) return kAccessDenied;
  memcpy(card_.block(block), request + 1, kBlockSize);
  return kOk;
}

// Each part of the trailer is written only where the key may write it; the
// other parts keep what they held. New access bits that are inconsistent
// block the sector for good, as on a real card.
uint8_t ReaderModule::WriteTrailer(int block, const uint8_t *data) {
  const TrailerPermissions permissions = Conditions().trailer();
  const bool key_b = authenticated_with_key_b_;
  const struct {
    KeySet allowed;
    int offset;
    int length;
  } kParts[] = {{permissions.write_key_a, 0, kKeyLength},
                {permissions.write_access_bits, kAccessBitsOffset, 4},
                {permissions.write_key_b, kKeyBOffset, kKeyLength}};
  uint8_t *stored = card_.block(block);
  bool wrote = false;
  for (const auto &part : kParts) {
    if (!Grants(part.allowed, key_b)) continue;
    memcpy(stored + part.offset, data + part.offset, part.length);
    wrote = true;
  }
  if (!wrote) return kAccessDenied;
  AccessConditions conditions;
  if (!AccessConditions::Decode(stored + kAccessBitsOffset, &conditions)) {
    authenticated_sector_ = -1;
  }
  return kOk;
}

bool CommandFrameReader::Feed(uint8_t byte) {
  if (complete_) collected_ = 0;
  complete_ = false;
  if (collected_ == 0 && byte != 0x1E) return false;
  frame_[collected_++] = byte;
  if (collected_ == 3) {
    declared_ = (static_cast<size_t>(frame_[1]) << 8) | frame_[2];
    if (declared_ < 8 || declared_ > sizeof frame_) collected_ = 0;
    return false;
  }
  if (collected_ < 3 || collected_ != declared_) return false;
  complete_ = Checksum(frame_, collected_ - 1) == frame_[collected_ - 1];
  if (!complete_) collected_ = 0;
  return complete_;
}

}  // namespace cmifare_tools
