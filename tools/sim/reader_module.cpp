#include "reader_module.h"

#include <string.h>

namespace cmifare_tools {

namespace {

constexpr size_t kHeader = 7;  // start byte .. command code
constexpr int kTrailerOffset = 3;
constexpr size_t kKeyLength = 6;
constexpr int kKeyBOffset = 10;

int SectorOf(int block) {
  return block / 4;
}
bool IsTrailer(int block) {
  return block % 4 == kTrailerOffset;
}

}  // namespace

Card Card::FactoryFresh(const uint8_t uid[4]) {
  static const uint8_t kTrailer[kBlockSize] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
                                               0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Card card;
  memset(card.bytes, 0, sizeof card.bytes);
  uint8_t *manufacturer = card.block(0);
  memcpy(manufacturer, uid, 4);
  manufacturer[4] = uid[0] ^ uid[1] ^ uid[2] ^ uid[3];  // BCC
  manufacturer[5] = 0x08;                               // SAK of a Classic 1K
  manufacturer[6] = 0x04;                               // ATQA
  manufacturer[7] = 0x00;
  for (int sector = 0; sector < kSectorCount; ++sector) {
    memcpy(card.block(sector * 4 + kTrailerOffset), kTrailer, kBlockSize);
  }
  return card;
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

size_t ReaderModule::Answer(const uint8_t *frame, size_t length, uint8_t *reply) {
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
      body[0] = Write(request, request_length);
      break;
    default:
      body[0] = kBadRequest;
      return BuildReply(kStatusUnknownCommand, command, body, 1, reply);
  }
  return BuildReply(kStatusOk, command, body, 1 + payload_length, reply);
}

uint8_t ReaderModule::Seek(uint8_t *payload, size_t *payload_length) {
  // Selecting the card again ends any authentication, as on a real card.
  authenticated_sector_ = -1;
  if (!present_) return kNoCard;
  memcpy(payload, card_.block(0), 4);
  *payload_length = 4;
  return kOk;
}

uint8_t ReaderModule::Verify(const uint8_t *request, size_t length) {
  if (!present_) return kNoCard;
  if (length != 2 + kKeyLength) return kBadRequest;
  const int sector = request[0];
  const uint8_t key_type = request[1];
  if (sector >= kSectorCount || (key_type != kKeyA && key_type != kKeyB)) return kBadRequest;
  const uint8_t *trailer = card_.block(sector * 4 + kTrailerOffset);
  const uint8_t *key = key_type == kKeyA ? trailer : trailer + kKeyBOffset;
  authenticated_sector_ = -1;
  if (memcmp(key, request + 2, kKeyLength) != 0) return kAuthFailed;
  authenticated_sector_ = sector;
  return kOk;
}

uint8_t ReaderModule::CheckBlockAccess(int block) const {
  if (!present_) return kNoCard;
  if (block >= kBlockCount) return kBadRequest;
  if (SectorOf(block) != authenticated_sector_) return kNotAuthenticated;
  return kOk;
}

uint8_t ReaderModule::Read(const uint8_t *request, size_t length, uint8_t *payload,
                           size_t *payload_length) {
  if (length != 1) return present_ ? kBadRequest : kNoCard;
  const int block = request[0];
  const uint8_t access = CheckBlockAccess(block);
  if (access != kOk) return access;
  memcpy(payload, card_.block(block), kBlockSize);
  if (IsTrailer(block)) memset(payload, 0, kKeyLength);  // key A never reads back
  *payload_length = kBlockSize;
  return kOk;
}

uint8_t ReaderModule::Write(const uint8_t *request, size_t length) {
  if (length != 1 + kBlockSize) return present_ ? kBadRequest : kNoCard;
  const int block = request[0];
  const uint8_t access = CheckBlockAccess(block);
  if (access != kOk) return access;
  if (block == 0) return kReadOnly;
  memcpy(card_.block(block), request + 1, kBlockSize);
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
