// MIFARE Classic memory as the card's data sheet lays it out: card sizes,
// sectors and blocks, and the access conditions of each sector trailer.
#ifndef CMIFARE_TOOLS_MIFARE_H
#define CMIFARE_TOOLS_MIFARE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace cmifare_tools {

constexpr int kBlockSize = 16;
constexpr int kKeyLength = 6;
constexpr int kAccessBitsOffset = 6;  // bytes 6..8 of a trailer; byte 9 is the user byte
constexpr int kUserByteOffset = 9;
constexpr int kKeyBOffset = 10;

// Mini 5 x 4 blocks, 1K 16 x 4, 2K 32 x 4, 4K 32 x 4 then 8 x 16.
class Geometry {
 public:
  Geometry() = default;  // 1K
  // False unless `bytes` is 320, 1024, 2048 or 4096.
  static bool FromSize(int bytes, Geometry *geometry);
  // "mini", "1k", "2k" or "4k", any case.
  static bool FromName(const std::string &name, Geometry *geometry);

  int size() const { return blocks_ * kBlockSize; }
  int blocks() const { return blocks_; }
  int sectors() const { return sectors_; }
  const char *name() const;

  // Blocks 128.. of a 4K card lie in sectors of 16 blocks.
  static int BlocksInSector(int sector) { return sector < kSmallSectors ? 4 : 16; }
  static int FirstBlock(int sector) {
    return sector < kSmallSectors ? sector * 4 : kSmallSectors * 4 + (sector - kSmallSectors) * 16;
  }
  static int SectorOf(int block) {
    return block < kSmallSectors * 4 ? block / 4 : kSmallSectors + (block - kSmallSectors * 4) / 16;
  }
  static int TrailerOf(int sector) { return FirstBlock(sector) + BlocksInSector(sector) - 1; }
  static bool IsTrailer(int block) { return TrailerOf(SectorOf(block)) == block; }
  // The access-bit group (0..2 data, 3 trailer): one block each in a small
  // sector, five blocks each in a large one.
  static int GroupOf(int block);

  bool HasBlock(int block) const { return block >= 0 && block < blocks_; }
  bool HasSector(int sector) const { return sector >= 0 && sector < sectors_; }

 private:
  static constexpr int kSmallSectors = 32;
  Geometry(int sectors, int blocks) : sectors_(sectors), blocks_(blocks) {}

  int sectors_ = 16;
  int blocks_ = 64;
};

// Which keys a permission is granted to.
enum KeySet : uint8_t { kNeither = 0, kOnlyKeyA = 1, kOnlyKeyB = 2, kKeyAOrB = 3 };

inline bool Grants(KeySet set, bool key_b) {
  return (set & (key_b ? kOnlyKeyB : kOnlyKeyA)) != 0;
}

struct DataPermissions {
  KeySet read, write, increment, decrement;  // decrement with transfer and restore
};

struct TrailerPermissions {
  KeySet write_key_a;  // key A never reads back
  KeySet read_access_bits, write_access_bits;
  KeySet read_key_b, write_key_b;
};

// The access condition C1 C2 C3 of each group, as a number C1*4 + C2*2 + C3.
struct AccessConditions {
  uint8_t code[4];  // groups 0..2 (data), 3 (trailer)

  // The factory setting FF 07 80: data 000, trailer 001.
  static AccessConditions Transport();
  // False when bytes 6..8 are inconsistent: each of C1, C2, C3 must appear
  // once plain and once inverted. Such a trailer blocks its sector for good.
  static bool Decode(const uint8_t bytes[3], AccessConditions *conditions);
  void Encode(uint8_t bytes[3]) const;

  DataPermissions data(int group) const;
  TrailerPermissions trailer() const;
  // Where key B may be read it is data, and the card refuses it as a key.
  bool KeyBIsReadable() const { return trailer().read_key_b != kNeither; }
  // Whether `set` grants a permission to a key that can authenticate.
  bool Allows(KeySet set, bool key_b) const {
    return Grants(set, key_b) && !(key_b && KeyBIsReadable());
  }
  // What could never be undone once these conditions are on the card, as
  // sentences ("the access bits could never be changed again"), joined by
  // "; ". Empty when a usable key may change the access bits: new ones can
  // then open to writing whatever these close.
  std::string Irreversible(int first_block, int blocks_in_sector) const;
};

DataPermissions DataPermissionsFor(int code);
TrailerPermissions TrailerPermissionsFor(int code);

// "read AB; write B", as dump files of other tools word it.
std::string DescribeData(int code);
// DescribeData for data block `block`, but block 0, the manufacturer block,
// is never written by the card, whatever its code grants.
std::string DescribeDataBlock(int block, int code);
std::string DescribeTrailer(int code);

}  // namespace cmifare_tools

#endif  // CMIFARE_TOOLS_MIFARE_H
