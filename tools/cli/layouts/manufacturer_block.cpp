#include "layouts/manufacturer_block.h"

namespace cmifare_cli {

namespace {

constexpr uint8_t kUidSizeBits = 0xC0, kDoubleSizeUid = 0x40;

uint8_t CheckByte(const uint8_t *uid) {
  return static_cast<uint8_t>(uid[0] ^ uid[1] ^ uid[2] ^ uid[3]);
}

}  // namespace

size_t UidLengthOfBlockZero(const uint8_t *block0) {
  const bool check_byte_holds = CheckByte(block0) == block0[4];
  const bool double_size = (block0[8] & kUidSizeBits) == kDoubleSizeUid;
  return !check_byte_holds && double_size ? 7 : 4;
}

ManufacturerBlock DecodeManufacturerBlock(const uint8_t *block0, size_t uid_length) {
  ManufacturerBlock block;
  const size_t length = uid_length == 7 ? 7 : 4;
  block.uid.assign(block0, block0 + length);
  size_t at = length;
  if (length == 4) {
    block.has_bcc = true;
    block.bcc = block0[at++];
    block.bcc_holds = block.bcc == CheckByte(block0);
  }
  block.sak = block0[at++];
  block.atqa[0] = block0[at++];
  block.atqa[1] = block0[at++];
  block.maker.assign(block0 + at, block0 + 16);
  return block;
}

}  // namespace cmifare_cli
