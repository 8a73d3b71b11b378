#include "formats/dump_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "formats/input_file.h"
#include "formats/keys.h"
#include "layouts/manufacturer_block.h"

namespace cmifare_cli {

using cmifare_tools::AccessConditions;
using cmifare_tools::kBlockSize;
using cmifare_tools::ToHexDigits;
using json = nlohmann::ordered_json;

namespace {

// 32 hex digits; false for anything else.
bool ParseBlock(const std::string &text, uint8_t *block) {
  std::vector<uint8_t> bytes;
  if (text.size() != 2 * kBlockSize || text.find_first_of(" :") != std::string::npos) return false;
  if (!cmifare_tools::ParseHex(text, &bytes)) return false;
  std::copy(bytes.begin(), bytes.end(), block);
  return true;
}

bool Fail(std::string *error, const std::string &message) {
  *error = message;
  return false;
}

// A geometry from a block count; false for counts of no card.
bool GeometryOfBlocks(size_t blocks, Geometry *geometry) {
  return blocks <= 256 && Geometry::FromSize(static_cast<int>(blocks) * kBlockSize, geometry);
}

std::string SizesText() {
  return "320 (Mini), 1024 (1K), 2048 (2K) or 4096 (4K) bytes";
}

// The UID as block 0's layout shows it (UidLengthOfBlockZero).
void TakeUid(CardImage *image) {
  const size_t length = UidLengthOfBlockZero(image->block(0));
  image->uid.assign(image->bytes.begin(),
                    image->bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// The UID that "Card" records, where block 0 begins with it; else as
// block 0's layout shows it.
void TakeRecordedUid(const json &document, CardImage *image) {
  TakeUid(image);
  const auto card = document.find("Card");
  if (card == document.end() || !card->is_object()) return;
  const auto uid = card->find("UID");
  std::vector<uint8_t> bytes;
  if (uid == card->end() || !uid->is_string() ||
      !cmifare_tools::ParseHex(uid->get<std::string>(), &bytes)) {
    return;
  }
  if ((bytes.size() == 4 || bytes.size() == 7) &&
      std::equal(bytes.begin(), bytes.end(), image->bytes.begin())) {
    image->uid = bytes;
  }
}

bool ParseBin(const std::string &contents, const std::string &name, CardImage *image,
              std::string *error) {
  Geometry geometry;
  if (contents.size() > 4096 || !Geometry::FromSize(static_cast<int>(contents.size()), &geometry)) {
    return Fail(error, name + ": " + std::to_string(contents.size()) +
                           (contents.size() == 1 ? " byte" : " bytes") + " is no card size (" +
                           SizesText() + ")");
  }
  *image = CardImage(geometry);
  std::copy(contents.begin(), contents.end(), image->bytes.begin());
  std::fill(image->known.begin(), image->known.end(), true);
  for (int sector = 0; sector < geometry.sectors(); ++sector) {
    const uint8_t *trailer = image->block(Geometry::TrailerOf(sector));
    if (std::any_of(trailer, trailer + kBlockSize, [](uint8_t byte) { return byte != 0; })) {
      continue;
    }
    for (int n = Geometry::FirstBlock(sector); n <= Geometry::TrailerOf(sector); ++n) {
      image->known[n] = false;
    }
  }
  TakeUid(image);
  return true;
}

// Where an eml line marks a trailer's key as unknown: 12 dashes in place
// of key A (digits 0..11) or key B (digits 20..31).
constexpr size_t kKeyADigits = 0, kKeyBDigits = 2 * cmifare_tools::kKeyBOffset;
constexpr size_t kKeyDigits = 2 * cmifare_tools::kKeyLength;

bool KeyDashes(const std::string &line, size_t at) {
  return line.compare(at, kKeyDigits, std::string(kKeyDigits, '-')) == 0;
}

constexpr char kDeadSector[] = "*No keys found or dead sector";
constexpr char kSectorLine[] = "+Sector:";

// A sector number of up to two decimal digits below `limit`.
bool ParseSectorNumber(const std::string &text, int limit, int *sector) {
  if (text.empty() || text.size() > 2 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *sector = std::stoi(text);
  return *sector < limit;
}

// A block as eml and mct write it: a dash for each hex digit not known.
std::string BlockLine(const CardImage &image, int n) {
  std::string line;
  for (int offset = 0; offset < kBlockSize; ++offset) {
    line += image.ByteKnown(n, offset) ? ToHexDigits(image.block(n) + offset, 1) : "--";
  }
  return line;
}

// A block line of eml or mct as read: its bytes, whether it was read, and
// which of a trailer's keys are dashes.
struct BlockText {
  int number = 0;  // the line's
  std::vector<uint8_t> block = std::vector<uint8_t>(kBlockSize, 0);
  bool read = false;
  UnknownKeys keys;
};

// Reads `text` into `line`, a fresh one.
bool ParseBlockText(std::string text, int number, BlockText *line) {
  line->number = number;
  line->read = text != std::string(2 * kBlockSize, '-');
  if (line->read && text.size() == 2 * kBlockSize) {
    line->keys = {KeyDashes(text, kKeyADigits), KeyDashes(text, kKeyBDigits)};
    if (line->keys.a) text.replace(kKeyADigits, kKeyDigits, kKeyDigits, '0');
    if (line->keys.b) text.replace(kKeyBDigits, kKeyDigits, kKeyDigits, '0');
  }
  return !line->read || ParseBlock(text, line->block.data());
}

std::string BlockTextProblem(const std::string &name, int number) {
  return name + ":" + std::to_string(number) +
         ": expected a block as 32 hex digits (dashes for what was not read: all 32, or 12 for "
         "a trailer's key A or key B)";
}

// Takes the block lines into a card of `geometry`; false when dashes mark
// keys of a block that is no trailer.
bool TakeBlocks(const std::vector<BlockText> &blocks, const Geometry &geometry,
                const std::string &name, CardImage *image, std::string *error) {
  *image = CardImage(geometry);
  for (int n = 0; n < geometry.blocks(); ++n) {
    const BlockText &line = blocks[n];
    if ((line.keys.a || line.keys.b) && !Geometry::IsTrailer(n)) {
      return Fail(error, name + ":" + std::to_string(line.number) + ": block " + std::to_string(n) +
                             " is no sector trailer, so it has no keys to mark");
    }
    std::copy(line.block.begin(), line.block.end(), image->block(n));
    image->known[n] = line.read;
    if (Geometry::IsTrailer(n)) image->unknown_keys[Geometry::SectorOf(n)] = line.keys;
  }
  TakeUid(image);
  return true;
}

// The lines of `contents` with trailing blanks cut, numbered from 1, blank
// ones left out.
std::vector<std::pair<int, std::string>> TextLines(const std::string &contents) {
  std::vector<std::pair<int, std::string>> lines;
  std::istringstream stream(contents);
  int number = 0;
  for (std::string text; std::getline(stream, text);) {
    ++number;
    const size_t end = text.find_last_not_of(" \t\r");
    if (end != std::string::npos) lines.emplace_back(number, text.substr(0, end + 1));
  }
  return lines;
}

bool ParseEml(const std::string &contents, const std::string &name, CardImage *image,
              std::string *error) {
  std::vector<BlockText> blocks;
  for (const auto &[number, text] : TextLines(contents)) {
    if (blocks.size() == 256)
      return Fail(error, name + ":" + std::to_string(number) + ": more than 256 blocks");
    blocks.emplace_back();
    if (!ParseBlockText(text, number, &blocks.back())) {
      return Fail(error, BlockTextProblem(name, number));
    }
  }
  Geometry geometry;
  if (!GeometryOfBlocks(blocks.size(), &geometry)) {
    return Fail(error, name + ": " + std::to_string(blocks.size()) +
                           " blocks is no card size (20, 64, 128 or 256 blocks)");
  }
  return TakeBlocks(blocks, geometry, name, image, error);
}

// The card of `sectors` sectors; false for a count of no card.
bool GeometryOfSectors(int sectors, Geometry *geometry) {
  for (const char *size : {"mini", "1k", "2k", "4k"}) {
    if (Geometry::FromName(size, geometry) && geometry->sectors() == sectors) return true;
  }
  return false;
}

std::string At(const std::string &name, int line) {
  return name + ":" + std::to_string(line) + ": ";
}

// The sector of an .mct whose lines are being read: how many of its
// blocks came, or that its one line marked it as not read.
struct MctSector {
  int number = -1;  // none yet
  int blocks = 0;
  bool dead = false;

  int size() const { return Geometry::BlocksInSector(number); }
  bool complete() const { return dead || blocks == size(); }
  std::string Count() const {
    return "sector " + std::to_string(number) + " has " + std::to_string(blocks) + " of its " +
           std::to_string(size()) + " blocks";
  }
};

// A "+Sector: N" line: the next sector, once the one before is complete.
bool StartMctSector(const std::string &text, const std::string &where, MctSector *sector,
                    std::string *error) {
  std::string digits = text.substr(strlen(kSectorLine));
  digits.erase(0, digits.find_first_not_of(' '));
  int number;
  if (!ParseSectorNumber(digits, 40, &number)) {
    return Fail(error, where + "\"+Sector:\" takes a sector number, 0 to 39");
  }
  if (sector->number >= 0 && !sector->complete()) {
    return Fail(error, where + sector->Count() + " before the next \"+Sector:\" line");
  }
  const int next = sector->number + 1;
  const std::string named = "sector " + std::to_string(number);
  if (number < next) return Fail(error, where + named + " is given twice");
  if (number > next) {
    return Fail(error, where + named + " where sector " + std::to_string(next) +
                           " comes next: each sector once, in order from 0");
  }
  *sector = MctSector();
  sector->number = number;
  return true;
}

// A line within a sector: one of its blocks, or the line that marks the
// whole sector as not read.
bool TakeMctLine(const std::string &text, int line, const std::string &name, MctSector *sector,
                 std::vector<BlockText> *blocks, std::string *error) {
  const std::string where = At(name, line);
  if (sector->number < 0) return Fail(error, where + "a block before the first \"+Sector:\" line");
  const std::string which = "sector " + std::to_string(sector->number);
  if (sector->dead) return Fail(error, where + which + " is marked not read, so has no blocks");
  if (text == kDeadSector) {
    if (sector->blocks > 0) {
      return Fail(error, where + "\"" + kDeadSector + "\" after blocks of " + which +
                             ": it stands for a whole sector");
    }
    sector->dead = true;
    return true;
  }
  if (sector->blocks == sector->size())
    return Fail(error, where + "more blocks than " + which + " has");
  BlockText &block = (*blocks)[Geometry::FirstBlock(sector->number) + sector->blocks];
  if (!ParseBlockText(text, line, &block)) return Fail(error, BlockTextProblem(name, line));
  ++sector->blocks;
  return true;
}

// Every sector from 0, each once and complete: a file cut short or with a
// line lost is refused, since what it lacks would pass for not read.
bool ParseMct(const std::string &contents, const std::string &name, CardImage *image,
              std::string *error) {
  std::vector<BlockText> blocks(256);
  MctSector sector;
  int last = 0;
  for (const auto &[number, text] : TextLines(contents)) {
    last = number;
    const bool header = text.compare(0, strlen(kSectorLine), kSectorLine) == 0;
    if (header ? !StartMctSector(text, At(name, number), &sector, error)
               : !TakeMctLine(text, number, name, &sector, &blocks, error)) {
      return false;
    }
  }
  if (sector.number < 0) return Fail(error, name + ": no \"+Sector:\" line");
  if (!sector.complete())
    return Fail(error, At(name, last) + "the file ends where " + sector.Count());
  Geometry geometry;
  if (!GeometryOfSectors(sector.number + 1, &geometry)) {
    return Fail(error, name + ": sectors 0 to " + std::to_string(sector.number) +
                           " are no card's (0 to 4 Mini, 15 1K, 31 2K, 39 4K)");
  }
  return TakeBlocks(blocks, geometry, name, image, error);
}

// The line of byte `offset` in `text`, from 1.
int LineAt(const std::string &text, size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// The blocks of "UnreadBlocks", taken as not read; false for an entry that
// is no block of the card, since the block would pass for read.
bool TakeUnreadBlocks(const json &document, const std::string &name, CardImage *image,
                      std::string *error) {
  const auto unread = document.find("UnreadBlocks");
  if (unread == document.end()) return true;
  if (!unread->is_array()) return Fail(error, name + ": \"UnreadBlocks\" is not a list of blocks");
  for (const json &block : *unread) {
    const int64_t n = block.is_number_integer() ? block.get<int64_t>() : -1;
    if (n < 0 || n >= image->geometry.blocks()) {
      return Fail(error, name + ": \"UnreadBlocks\" holds " + block.dump() +
                             ", which is no block of a " + image->geometry.name() + " card");
    }
    image->known[static_cast<size_t>(n)] = false;
  }
  return true;
}

// The keys of "UnknownKeys" ({"3": ["KeyA"]}), taken as unknown; false for
// an entry that names no sector or key, since the key would pass for known.
bool TakeUnknownKeys(const json &document, const std::string &name, CardImage *image,
                     std::string *error) {
  const auto unknown = document.find("UnknownKeys");
  if (unknown == document.end()) return true;
  const std::string what = name + ": \"UnknownKeys\" ";
  if (!unknown->is_object()) return Fail(error, what + "is not an object of sectors");
  for (const auto &entry : unknown->items()) {
    int sector;
    if (!ParseSectorNumber(entry.key(), image->geometry.sectors(), &sector)) {
      return Fail(error, what + "names \"" + entry.key() + "\", which is no sector of a " +
                             image->geometry.name() + " card");
    }
    const std::string keys_of = what + "of sector " + entry.key();
    if (!entry.value().is_array()) {
      return Fail(error, keys_of + " is not a list of \"KeyA\" and \"KeyB\"");
    }
    for (const json &key : entry.value()) {
      if (key != "KeyA" && key != "KeyB") {
        return Fail(error, keys_of + " holds " + key.dump() + ", not \"KeyA\" or \"KeyB\"");
      }
      // The keys of a trailer not read are not known anyway.
      if (!image->known[Geometry::TrailerOf(sector)]) continue;
      UnknownKeys &keys = image->unknown_keys[sector];
      (key == "KeyA" ? keys.a : keys.b) = true;
    }
  }
  return true;
}

bool ParseJson(const std::string &contents, const std::string &name, CardImage *image,
               std::string *error) {
  json document;
  try {
    document = json::parse(contents);
  } catch (const json::parse_error &problem) {
    return Fail(error, name + ":" + std::to_string(LineAt(contents, problem.byte)) +
                           ": not JSON (" + problem.what() + ")");
  } catch (const json::exception &problem) {  // a number too large for any type, say
    return Fail(error, name + ": not JSON that can be read (" + problem.what() + ")");
  }
  if (!document.is_object()) return Fail(error, name + ": not a JSON object");
  const auto type = document.find("FileType");
  if (type == document.end() || !type->is_string() ||
      type->get<std::string>().rfind("mfc", 0) != 0) {
    return Fail(error, name + ": \"FileType\" is not one of a MIFARE Classic dump (\"mfc ...\")");
  }
  const auto blocks = document.find("blocks");
  if (blocks == document.end() || !blocks->is_object()) {
    return Fail(error, name + ": no \"blocks\" object");
  }
  Geometry geometry;
  if (!GeometryOfBlocks(blocks->size(), &geometry)) {
    return Fail(error, name + ": " + std::to_string(blocks->size()) +
                           " blocks is no card size (20, 64, 128 or 256 blocks)");
  }
  *image = CardImage(geometry);
  for (int n = 0; n < geometry.blocks(); ++n) {
    const auto block = blocks->find(std::to_string(n));
    if (block == blocks->end())
      return Fail(error, name + ": block " + std::to_string(n) + " is missing");
    if (!block->is_string() || !ParseBlock(block->get<std::string>(), image->block(n))) {
      return Fail(error, name + ": block " + std::to_string(n) + " is not 32 hex digits");
    }
    image->known[n] = true;
  }
  if (!TakeUnreadBlocks(document, name, image, error) ||
      !TakeUnknownKeys(document, name, image, error)) {
    return false;
  }
  TakeRecordedUid(document, image);
  return true;
}

json AccessText(const CardImage &image, int sector) {
  const uint8_t *trailer = image.block(Geometry::TrailerOf(sector));
  json text = json::object();
  AccessConditions conditions;
  if (!AccessConditions::Decode(trailer + cmifare_tools::kAccessBitsOffset, &conditions)) {
    text["error"] = "inconsistent access bits: the sector is blocked";
  } else {
    const int first = Geometry::FirstBlock(sector);
    const int group_size = Geometry::BlocksInSector(sector) == 4 ? 1 : 5;
    for (int group = 0; group < 4; ++group) {
      const bool trailer_group = group == 3;
      const int block = trailer_group ? Geometry::TrailerOf(sector) : first + group * group_size;
      text["block" + std::to_string(block)] =
          trailer_group ? cmifare_tools::DescribeTrailer(conditions.code[group])
                        : cmifare_tools::DescribeDataBlock(block, conditions.code[group]);
    }
  }
  text["UserData"] = ToHexDigits(trailer + cmifare_tools::kUserByteOffset, 1);
  return text;
}

std::string FormatJson(const CardImage &image) {
  json document = json::object();
  document["Created"] = "cmifare";
  document["FileType"] = "mfc v2";
  // Block 0: the UID, a check byte after a 4-byte UID, SAK, ATQA.
  const uint8_t *block0 = image.block(0);
  const bool long_uid = image.uid.size() == 7;
  const size_t sak = long_uid ? 7 : 5;
  document["Card"] = {{"UID", ToHexDigits(long_uid ? image.uid.data() : block0, long_uid ? 7 : 4)},
                      {"ATQA", ToHexDigits(block0 + sak + 1, 2)},
                      {"SAK", ToHexDigits(block0 + sak, 1)}};
  json blocks = json::object();
  json unread = json::array();
  for (int n = 0; n < image.geometry.blocks(); ++n) {
    blocks[std::to_string(n)] = ToHexDigits(image.block(n), kBlockSize);
    if (!image.known[n]) unread.push_back(n);
  }
  document["blocks"] = blocks;
  json sectors = json::object();
  json unknown = json::object();
  for (int sector = 0; sector < image.geometry.sectors(); ++sector) {
    const int n = Geometry::TrailerOf(sector);
    if (!image.known[n]) continue;
    const uint8_t *trailer = image.block(n);
    const UnknownKeys &keys = image.unknown_keys[sector];
    json entry = json::object();
    if (!keys.a) entry["KeyA"] = ToHexDigits(trailer, 6);
    if (!keys.b) entry["KeyB"] = ToHexDigits(trailer + cmifare_tools::kKeyBOffset, 6);
    entry["AccessConditions"] = ToHexDigits(trailer + cmifare_tools::kAccessBitsOffset, 4);
    entry["AccessConditionsText"] = AccessText(image, sector);
    sectors[std::to_string(sector)] = entry;
    json names = json::array();
    if (keys.a) names.push_back("KeyA");
    if (keys.b) names.push_back("KeyB");
    if (!names.empty()) unknown[std::to_string(sector)] = names;
  }
  document["SectorKeys"] = sectors;
  if (!unread.empty()) document["UnreadBlocks"] = unread;
  if (!unknown.empty()) document["UnknownKeys"] = unknown;
  return document.dump(2) + "\n";
}

}  // namespace

bool CardImage::ByteKnown(int n, int offset) const {
  if (!known[n]) return false;
  if (!Geometry::IsTrailer(n)) return true;
  const UnknownKeys &keys = unknown_keys[Geometry::SectorOf(n)];
  const bool in_key_a = offset < cmifare_tools::kKeyLength;
  const bool in_key_b = offset >= cmifare_tools::kKeyBOffset;
  return !(in_key_a && keys.a) && !(in_key_b && keys.b);
}

bool CardImage::Complete(int n) const {
  if (!known[n]) return false;
  const UnknownKeys &keys = unknown_keys[Geometry::SectorOf(n)];
  return !Geometry::IsTrailer(n) || (!keys.a && !keys.b);
}

std::vector<int> CardImage::IncompleteSectors() const {
  std::vector<int> sectors;
  for (int sector = 0; sector < geometry.sectors(); ++sector) {
    for (int n = Geometry::FirstBlock(sector); n <= Geometry::TrailerOf(sector); ++n) {
      if (!Complete(n)) {
        sectors.push_back(sector);
        break;
      }
    }
  }
  return sectors;
}

bool ParseFormat(const std::string &name, DumpFormat *format) {
  if (name == "bin")
    *format = DumpFormat::kBin;
  else if (name == "eml")
    *format = DumpFormat::kEml;
  else if (name == "json")
    *format = DumpFormat::kJson;
  else if (name == "mct")
    *format = DumpFormat::kMct;
  else
    return false;
  return true;
}

bool FormatOfPath(const std::string &path, DumpFormat *format) {
  std::string extension = LowerExtension(path);
  if (extension == "mfd" || extension == "dump") extension = "bin";
  return ParseFormat(extension, format);
}

const char *FormatName(DumpFormat format) {
  switch (format) {
    case DumpFormat::kEml:
      return "eml";
    case DumpFormat::kJson:
      return "json";
    case DumpFormat::kMct:
      return "mct";
    default:
      return "bin";
  }
}

bool ParseDump(const std::string &contents, DumpFormat format, const std::string &name,
               CardImage *image, std::string *error) {
  switch (format) {
    case DumpFormat::kEml:
      return ParseEml(contents, name, image, error);
    case DumpFormat::kJson:
      return ParseJson(contents, name, image, error);
    case DumpFormat::kMct:
      return ParseMct(contents, name, image, error);
    default:
      return ParseBin(contents, name, image, error);
  }
}

std::string FormatDump(const CardImage &image, DumpFormat format) {
  if (format == DumpFormat::kBin) return std::string(image.bytes.begin(), image.bytes.end());
  if (format == DumpFormat::kJson) return FormatJson(image);
  std::string text;
  for (int sector = 0; sector < image.geometry.sectors(); ++sector) {
    const int first = Geometry::FirstBlock(sector), trailer = Geometry::TrailerOf(sector);
    if (format == DumpFormat::kMct) {
      text += std::string(kSectorLine) + " " + std::to_string(sector) + "\n";
      if (std::none_of(image.known.begin() + first, image.known.begin() + trailer + 1,
                       [](bool known) { return known; })) {
        text += std::string(kDeadSector) + "\n";
        continue;
      }
    }
    for (int n = first; n <= trailer; ++n) text += BlockLine(image, n) + "\n";
  }
  return text;
}

bool ReadDump(const std::string &path, DumpFormat format, CardImage *image, std::string *error) {
  std::string contents;
  return ReadInput(path, &contents, error) &&
         ParseDump(contents, format, InputName(path), image, error);
}

}  // namespace cmifare_cli
