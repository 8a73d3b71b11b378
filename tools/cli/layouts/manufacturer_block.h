// Block 0, the manufacturer block, which the card's maker writes and no
// key may change: the UID, after a 4-byte UID its check byte (BCC, the XOR
// of the UID's bytes), then SAK and ATQA as the card answers a selection,
// then the maker's own bytes.
#ifndef CMIFARE_TOOLS_CLI_MANUFACTURER_BLOCK_H
#define CMIFARE_TOOLS_CLI_MANUFACTURER_BLOCK_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace cmifare_cli {

struct ManufacturerBlock {
  std::vector<uint8_t> uid;  // 4 or 7 bytes
  bool has_bcc = false;      // a 4-byte UID's
  uint8_t bcc = 0;
  bool bcc_holds = false;
  uint8_t sak = 0;
  uint8_t atqa[2] = {0, 0};    // as block 0 holds it, low byte first
  std::vector<uint8_t> maker;  // the bytes after ATQA
};

// The UID's length that block 0's layout shows, where nothing else tells
// it (a dump file): 7 where the check byte of a 4-byte UID (byte 4) fails
// and the ATQA after a 7-byte UID and its SAK says a double-size UID (bits
// 7 and 6 of byte 8 are 01); otherwise 4.
size_t UidLengthOfBlockZero(const uint8_t *block0);

// Block 0 (16 bytes) laid out after a UID of `uid_length` bytes (4 or 7).
ManufacturerBlock DecodeManufacturerBlock(const uint8_t *block0, size_t uid_length);

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_MANUFACTURER_BLOCK_H
