#include "mifare.h"

#include <ctype.h>

#include <vector>

#include "common/words.h"

namespace cmifare_tools {

bool Geometry::FromSize(int bytes, Geometry *geometry) {
  switch (bytes) {
    case 320:
      *geometry = Geometry(5, 20);
      return true;
    case 1024:
      *geometry = Geometry(16, 64);
      return true;
    case 2048:
      *geometry = Geometry(32, 128);
      return true;
    case 4096:
      *geometry = Geometry(40, 256);
      return true;
    default:
      return false;
  }
}

bool Geometry::FromName(const std::string &name, Geometry *geometry) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const struct {
    const char *name;
    int size;
  } kNames[] = {{"mini", 320}, {"1k", 1024}, {"2k", 2048}, {"4k", 4096}};
  for (const auto &entry : kNames) {
    if (lower == entry.name) return FromSize(entry.size, geometry);
  }
  return false;
}

const char *Geometry::name() const {
  switch (blocks_) {
    case 20:
      return "mini";
    case 128:
      return "2k";
    case 256:
      return "4k";
    default:
      return "1k";
  }
}

int Geometry::GroupOf(int block) {
  const int sector = SectorOf(block);
  const int offset = block - FirstBlock(sector);
  if (block == TrailerOf(sector)) return 3;
  return BlocksInSector(sector) == 4 ? offset : offset / 5;
}

namespace {

// C1 C2 C3 of group `group` from the three nibbles.
uint8_t CodeOf(int c1, int c2, int c3, int group) {
  return static_cast<uint8_t>(((c1 >> group) & 1) << 2 | ((c2 >> group) & 1) << 1 |
                              ((c3 >> group) & 1));
}

const char *KeyWord(KeySet set) {
  switch (set) {
    case kOnlyKeyA:
      return "A";
    case kOnlyKeyB:
      return "B";
    default:
      return "AB";
  }
}

// "read X; write Y", or "read/write X" when both go to the same keys.
void DescribePair(const char *what, KeySet read, KeySet write, std::string *text) {
  auto add = [text](const std::string &part) {
    if (!text->empty()) *text += "; ";
    *text += part;
  };
  if (read != kNeither && read == write) {
    add(std::string("read/write ") + what + " by " + KeyWord(read));
    return;
  }
  if (read != kNeither) add(std::string("read ") + what + " by " + KeyWord(read));
  if (write != kNeither) add(std::string("write ") + what + " by " + KeyWord(write));
}

std::string BlockRange(int first, int count) {
  if (count == 1) return "block " + std::to_string(first);
  return "blocks " + std::to_string(first) + " to " + std::to_string(first + count - 1);
}

}  // namespace

AccessConditions AccessConditions::Transport() {
  return AccessConditions{{0, 0, 0, 1}};
}

bool AccessConditions::Decode(const uint8_t bytes[3], AccessConditions *conditions) {
  const int c1 = bytes[1] >> 4, c2 = bytes[2] & 0x0F, c3 = bytes[2] >> 4;
  const int not_c1 = bytes[0] & 0x0F, not_c2 = bytes[0] >> 4, not_c3 = bytes[1] & 0x0F;
  if ((c1 ^ not_c1) != 0x0F || (c2 ^ not_c2) != 0x0F || (c3 ^ not_c3) != 0x0F) return false;
  for (int group = 0; group < 4; ++group) conditions->code[group] = CodeOf(c1, c2, c3, group);
  return true;
}

void AccessConditions::Encode(uint8_t bytes[3]) const {
  int c1 = 0, c2 = 0, c3 = 0;
  for (int group = 0; group < 4; ++group) {
    c1 |= ((code[group] >> 2) & 1) << group;
    c2 |= ((code[group] >> 1) & 1) << group;
    c3 |= (code[group] & 1) << group;
  }
  bytes[0] = static_cast<uint8_t>((~c2 & 0x0F) << 4 | (~c1 & 0x0F));
  bytes[1] = static_cast<uint8_t>(c1 << 4 | (~c3 & 0x0F));
  bytes[2] = static_cast<uint8_t>(c3 << 4 | c2);
}

DataPermissions AccessConditions::data(int group) const {
  return DataPermissionsFor(code[group]);
}

TrailerPermissions AccessConditions::trailer() const {
  return TrailerPermissionsFor(code[3]);
}

std::string AccessConditions::Irreversible(int first_block, int blocks_in_sector) const {
  const TrailerPermissions keys = trailer();
  auto usable = [this](KeySet set) { return Allows(set, false) || Allows(set, true); };
  std::string text;
  auto add = [&text](const std::string &sentence) {
    if (!text.empty()) text += "; ";
    text += sentence;
  };
  // New access bits can give back whatever these take away.
  if (usable(keys.write_access_bits)) return "";
  add("the access bits could never be changed again");
  if (!usable(keys.write_key_a)) add("key A could never be changed again");
  if (!usable(keys.write_key_b)) add("key B could never be changed again");
  const int group_size = blocks_in_sector == 4 ? 1 : 5;
  for (int group = 0; group < 3; ++group) {
    if (!usable(data(group).write)) {
      add(BlockRange(first_block + group * group_size, group_size) +
          " could never be written again");
    }
  }
  return text;
}

DataPermissions DataPermissionsFor(int code) {
  static const DataPermissions kTable[8] = {
      {kKeyAOrB, kKeyAOrB, kKeyAOrB, kKeyAOrB},  // 000 transport
      {kKeyAOrB, kNeither, kNeither, kKeyAOrB},  // 001 value block, decrement only
      {kKeyAOrB, kNeither, kNeither, kNeither},  // 010 read only
      {kOnlyKeyB, kOnlyKeyB, kNeither, kNeither},
      {kKeyAOrB, kOnlyKeyB, kNeither, kNeither},
      {kOnlyKeyB, kNeither, kNeither, kNeither},
      {kKeyAOrB, kOnlyKeyB, kOnlyKeyB, kKeyAOrB},  // 110 value block
      {kNeither, kNeither, kNeither, kNeither},    // 111 no access
  };
  return kTable[code & 7];
}

TrailerPermissions TrailerPermissionsFor(int code) {
  static const TrailerPermissions kTable[8] = {
      {kOnlyKeyA, kOnlyKeyA, kNeither, kOnlyKeyA, kOnlyKeyA},   // 000
      {kOnlyKeyA, kOnlyKeyA, kOnlyKeyA, kOnlyKeyA, kOnlyKeyA},  // 001 transport
      {kNeither, kOnlyKeyA, kNeither, kOnlyKeyA, kNeither},     // 010
      {kOnlyKeyB, kKeyAOrB, kOnlyKeyB, kNeither, kOnlyKeyB},    // 011
      {kOnlyKeyB, kKeyAOrB, kNeither, kNeither, kOnlyKeyB},     // 100
      {kNeither, kKeyAOrB, kOnlyKeyB, kNeither, kNeither},      // 101
      {kNeither, kKeyAOrB, kNeither, kNeither, kNeither},       // 110
      {kNeither, kKeyAOrB, kNeither, kNeither, kNeither},       // 111
  };
  return kTable[code & 7];
}

std::string DescribeData(int code) {
  const DataPermissions p = DataPermissionsFor(code);
  std::string text;
  const struct {
    const char *word;
    KeySet set;
  } kParts[] = {{"read", p.read},
                {"write", p.write},
                {"increment", p.increment},
                {"decrement transfer restore", p.decrement}};
  for (const auto &part : kParts) {
    if (part.set == kNeither) continue;
    if (!text.empty()) text += "; ";
    text += std::string(part.word) + " " + KeyWord(part.set);
  }
  return text.empty() ? "no access" : text;
}

std::string DescribeDataBlock(int block, int code) {
  if (block != 0) return DescribeData(code);
  const KeySet read = DataPermissionsFor(code).read;
  const std::string reading = read == kNeither ? "no access" : "read " + std::string(KeyWord(read));
  return reading + "; never written: the manufacturer block";
}

// Then what no key may write: for good when the access bits are among it,
// else until new access bits allow it.
std::string DescribeTrailer(int code) {
  const TrailerPermissions p = TrailerPermissionsFor(code);
  std::string text;
  DescribePair("A", kNeither, p.write_key_a, &text);
  DescribePair("ACCESS", p.read_access_bits, p.write_access_bits, &text);
  DescribePair("B", p.read_key_b, p.write_key_b, &text);
  std::vector<std::string> frozen;
  if (p.write_key_a == kNeither) frozen.push_back("key A");
  if (p.write_access_bits == kNeither) frozen.push_back("the access bits");
  if (p.write_key_b == kNeither) frozen.push_back("key B");
  if (frozen.empty()) return text;
  return text + "; " + JoinedInWords(frozen) +
         (p.write_access_bits == kNeither ? " can never be changed"
                                          : " can be changed only after new access bits");
}

}  // namespace cmifare_tools
