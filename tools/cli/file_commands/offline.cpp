// The commands that need no reader: a dump decoded, two dumps compared,
// access bytes decoded and encoded.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "command_line/commands.h"
#include "common/hex.h"
#include "layouts/card_data.h"
#include "layouts/image_contents.h"

namespace cmifare_cli {

using cmifare_tools::AccessConditions;
using cmifare_tools::kBlockSize;
using json = nlohmann::ordered_json;

namespace {

bool ReadDumpOperand(Invocation &run, size_t n, CardImage *image) {
  const std::string &path = Operand(run, n);
  DumpFormat format;
  if (!DumpFormatOf(run, path, &format)) return false;
  std::string error;
  if (ReadDump(path, format, image, &error)) return true;
  run.output.Error(error);
  return false;
}

// What the view tells apart in colour.
enum class Paint { kPlain, kManufacturer, kKeyA, kAccessBits, kKeyB, kValue, kUnread };

// The ANSI SGR code of each: magenta, green, red, blue, yellow, faint.
const char *SgrOf(Paint paint) {
  switch (paint) {
    case Paint::kManufacturer:
      return "\033[35m";
    case Paint::kKeyA:
      return "\033[32m";
    case Paint::kAccessBits:
      return "\033[31m";
    case Paint::kKeyB:
      return "\033[34m";
    case Paint::kValue:
      return "\033[33m";
    case Paint::kUnread:
      return "\033[2m";
    default:
      return "";
  }
}

constexpr char kSgrReset[] = "\033[0m";

// What byte `offset` of block `n` is, for its colour; `value`: the block
// is a value block.
Paint PaintOf(const CardImage &image, int n, int offset, bool value) {
  if (!image.ByteKnown(n, offset)) return Paint::kUnread;
  if (n == 0) return Paint::kManufacturer;
  if (value) return Paint::kValue;
  if (!Geometry::IsTrailer(n) || offset == cmifare_tools::kUserByteOffset) return Paint::kPlain;
  if (offset < cmifare_tools::kAccessBitsOffset) return Paint::kKeyA;
  return offset < cmifare_tools::kUserByteOffset ? Paint::kAccessBits : Paint::kKeyB;
}

// Byte `offset` of block `n` in hex, "--" where the dump does not know it
// (as eml marks it): zeros there would pass for the card's bytes.
std::string ByteDigits(const CardImage &image, int n, int offset) {
  return image.ByteKnown(n, offset) ? HexDigits(image.block(n) + offset, 1) : "--";
}

// Block `n` in hex digits, unknown bytes as ByteDigits gives them.
std::string KnownHexDigits(const CardImage &image, int n) {
  std::string text;
  for (int i = 0; i < 16; ++i) text += ByteDigits(image, n, i);
  return text;
}

// 16 bytes in hex, "--" for each byte not known. With `colour`, each run
// of bytes of one kind in its colour (`value` as for PaintOf).
std::string BlockHex(const CardImage &image, int n, bool colour = false, bool value = false) {
  std::string text;
  Paint open = Paint::kPlain;
  for (int i = 0; i < 16; ++i) {
    const Paint paint = colour ? PaintOf(image, n, i, value) : Paint::kPlain;
    if (paint != open && open != Paint::kPlain) text += kSgrReset;
    if (i > 0) text += ' ';
    if (paint != open) text += SgrOf(paint);
    open = paint;
    text += ByteDigits(image, n, i);
  }
  return open == Paint::kPlain ? text : text + kSgrReset;
}

std::string BlockAscii(const CardImage &image, int n) {
  std::string text;
  for (int i = 0; i < 16; ++i) {
    const uint8_t byte = image.block(n)[i];
    text += !image.ByteKnown(n, i) ? ' ' : isprint(byte) ? static_cast<char>(byte) : '.';
  }
  return text;
}

// --color: always, never, or (auto) where standard output is a terminal
// and NO_COLOR is not set to anything.
bool UseColour(const Options &options) {
  if (options.color == "always" || options.color == "never") return options.color == "always";
  const char *no_color = getenv("NO_COLOR");
  return isatty(STDOUT_FILENO) && (no_color == nullptr || *no_color == '\0');
}

// A data block that reads as a value block.
bool IsValueBlock(const CardImage &image, int n, ValueBlock *value) {
  std::string problem;
  return !Geometry::IsTrailer(n) && image.known[n] &&
         DecodeValueBlock(image.block(n), value, &problem);
}

// The AID the MAD gives `sector`; false for sector 0, 16 and those it
// does not cover.
bool AidOf(const Mad &mad, int sector, uint16_t *aid) {
  const MadPart &part = sector < kMadV2Sector ? mad.v1 : mad.v2;
  const int first = sector < kMadV2Sector ? 1 : kMadV2Sector + 1;
  if (sector < first) return false;
  const size_t at = static_cast<size_t>(sector - first);
  if (at >= part.aids.size()) return false;
  *aid = part.aids[at];
  return true;
}

std::string AidText(uint16_t aid) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(aid >> 8), static_cast<uint8_t>(aid)};
  const std::string name = AidName(aid);
  return HexDigits(bytes, 2) + (name.empty() ? "" : " " + name);
}

// Sector 0's general purpose byte and the MAD parts it announces, as
// `mad` shows them: v1 in sector 0, v2 in sector 16 where its version
// bits say 2 and the card has it. `mad` holds what the dump tells: the
// general purpose byte alone where the parts were not read.
void ViewMad(Invocation &run, const CardImage &image, Mad *mad) {
  if (!image.known[3]) return;
  const uint8_t purpose = image.block(3)[cmifare_tools::kUserByteOffset];
  mad->purpose = purpose;
  mad->geometry = image.geometry;
  const bool present = mad->Present();
  run.output.Text(
      "general purpose byte " + HexDigits(&purpose, 1) + ": " +
      (present ? "a MAD, version " + std::to_string(purpose & kMadVersionMask) + " (bit 7 set)"
               : "no MAD (bit 7 clear)"));
  if (!present) return;
  if (!MadOfImage(image, mad)) {
    run.output.Text("MAD v1: not read");
    return;
  }
  run.output.Text("MAD v1: " + DescribeMadPart(mad->v1));
  if (mad->has_v2) {
    run.output.Text("MAD v2: " + DescribeMadPart(mad->v2));
  } else if (mad->WantsV2()) {
    run.output.Text("MAD v2: not read");
  }
}

// The blocks of `sector` as hex and text, trailers and value blocks
// decoded; their JSON into `blocks`.
void ViewSector(Invocation &run, const CardImage &image, int sector, bool colour, json *blocks) {
  for (int n = Geometry::FirstBlock(sector); n <= Geometry::TrailerOf(sector); ++n) {
    ValueBlock value;
    const bool is_value = IsValueBlock(image, n, &value);
    char number[16];
    snprintf(number, sizeof number, "%5d", n);
    run.output.Text(std::string(number) + "  " + BlockHex(image, n, colour, is_value) + "  |" +
                    BlockAscii(image, n) + "|");
    json entry = {{"block", n}, {"read", image.known[n]}};
    if (image.known[n]) entry["data"] = KnownHexDigits(image, n);
    if (is_value) {
      run.output.Text("         value block: " + std::to_string(value.value) + ", address 0x" +
                      HexDigits(&value.address, 1));
      entry["value"] = value.value;
      entry["address"] = HexDigits(&value.address, 1);
    }
    if (Geometry::IsTrailer(n) && image.known[n]) {
      Block trailer;
      std::copy_n(image.block(n), 16, trailer.begin());
      ShowTrailer(run.output, n, trailer, &image.unknown_keys[sector]);
      entry["trailer"] = TrailerJson(n, trailer);
      if (image.unknown_keys[sector].b) entry["trailer"]["key_b"] = nullptr;
    }
    blocks->push_back(entry);
  }
}

// What a data block holds, in a word, for the summary.
std::string BlockWord(const CardImage &image, const Mad &mad, int n) {
  if (!image.known[n]) return "unread";
  if (n == 0) return "manufacturer";
  const int sector = Geometry::SectorOf(n);
  uint16_t aid;
  if (mad.Present() && (sector == 0 || (sector == kMadV2Sector && mad.WantsV2()))) return "MAD";
  if (AidOf(mad, sector, &aid) && aid == kNdefAid) return "NDEF";
  ValueBlock value;
  if (IsValueBlock(image, n, &value)) return "value";
  const uint8_t *bytes = image.block(n);
  return std::all_of(bytes, bytes + 16, [](uint8_t byte) { return byte == 0; }) ? "empty" : "data";
}

// The words in order, a run of one word as "empty x3".
std::string Runs(const std::vector<std::string> &words) {
  std::string text;
  for (size_t i = 0; i < words.size();) {
    size_t end = i;
    while (end < words.size() && words[end] == words[i]) ++end;
    text +=
        (text.empty() ? "" : ", ") + words[i] + (end - i > 1 ? " x" + std::to_string(end - i) : "");
    i = end;
  }
  return text;
}

// The trailer's access conditions in short: "transport", the four codes
// ("100 100 100 011"), "inconsistent" or "not read".
std::string AccessInShort(const CardImage &image, int sector) {
  const int trailer = Geometry::TrailerOf(sector);
  if (!image.known[trailer]) return "not read";
  AccessConditions conditions;
  if (!AccessConditions::Decode(image.block(trailer) + cmifare_tools::kAccessBitsOffset,
                                &conditions)) {
    return "inconsistent";
  }
  const AccessConditions transport = AccessConditions::Transport();
  if (std::equal(conditions.code, conditions.code + 4, transport.code)) return "transport";
  std::string codes;
  for (int group = 0; group < 4; ++group) {
    const int code = conditions.code[group];
    codes += (group ? " " : "") + std::to_string(code >> 2 & 1) + std::to_string(code >> 1 & 1) +
             std::to_string(code & 1);
  }
  return codes;
}

// A trailer's key A (offset 0) or key B (offset 10) as the dump knows it.
std::optional<std::string> KnownKey(const CardImage &image, int sector, int offset) {
  const int trailer = Geometry::TrailerOf(sector);
  if (!image.ByteKnown(trailer, offset)) return std::nullopt;
  return HexDigits(image.block(trailer) + offset, cmifare_tools::kKeyLength);
}

// One line per sector: its keys, its access conditions in short, what its
// data blocks hold.
void ViewSummary(Invocation &run, const CardImage &image, const Mad &mad) {
  run.output.Text("sector  key A         key B         access           data blocks");
  for (int sector = 0; sector < image.geometry.sectors(); ++sector) {
    const std::optional<std::string> key_a = KnownKey(image, sector, 0);
    const std::optional<std::string> key_b = KnownKey(image, sector, cmifare_tools::kKeyBOffset);
    const std::string access = AccessInShort(image, sector);
    std::vector<std::string> words;
    for (int n = Geometry::FirstBlock(sector); n < Geometry::TrailerOf(sector); ++n) {
      words.push_back(BlockWord(image, mad, n));
    }
    char line[160];
    snprintf(line, sizeof line, "%6d  %-12s  %-12s  %-15s  %s", sector,
             key_a.value_or("------------").c_str(), key_b.value_or("------------").c_str(),
             access.c_str(), Runs(words).c_str());
    run.output.Text(line);
    run.output.Record({{"sector", sector},
                       {"key_a", key_a ? json(*key_a) : json(nullptr)},
                       {"key_b", key_b ? json(*key_b) : json(nullptr)},
                       {"access", access},
                       {"data_blocks", words}});
  }
}

}  // namespace

int ViewCommand(Invocation &run) {
  if (!Operands(run, 1, 1)) return Usage(run, "view takes FILE");
  CardImage image;
  if (!ReadDumpOperand(run, 0, &image)) return kUsage;
  const Geometry &geometry = image.geometry;
  // Unread, block 0 holds zeros, which are no card's UID.
  const std::string uid = image.known[0] ? "UID " + HexBytes(image.uid.data(), image.uid.size())
                                         : "UID not read (nor block 0)";
  run.output.Text(Operand(run, 0) + ": a " + std::string(geometry.name()) + " card, " +
                  std::to_string(geometry.blocks()) + " blocks, " + uid);
  Mad mad;
  ViewMad(run, image, &mad);
  if (run.options.summary) {
    ViewSummary(run, image, mad);
    return kDone;
  }
  const bool colour = UseColour(run.options);
  for (int sector = 0; sector < geometry.sectors(); ++sector) {
    uint16_t aid;
    const bool named = AidOf(mad, sector, &aid);
    run.output.Text("sector " + std::to_string(sector) + (named ? "  AID " + AidText(aid) : ""));
    json blocks = json::array();
    ViewSector(run, image, sector, colour, &blocks);
    run.output.Record({{"sector", sector}, {"blocks", blocks}});
  }
  return kDone;
}

namespace {

// The offsets of the bytes of block `n` that differ between the dumps. A
// byte known in one dump only differs; unknown in both, it does not.
std::vector<int> DifferingBytes(const CardImage &first, const CardImage &second, int n) {
  std::vector<int> bytes;
  for (int i = 0; i < 16; ++i) {
    const bool known = first.ByteKnown(n, i);
    if (known != second.ByteKnown(n, i) || (known && first.block(n)[i] != second.block(n)[i])) {
      bytes.push_back(i);
    }
  }
  return bytes;
}

// Block `n` of both dumps, named `one` and `two`, carets under `bytes`.
void ShowDifference(Invocation &run, const CardImage &first, const CardImage &second,
                    const std::string &one, const std::string &two, int n,
                    const std::vector<int> &bytes) {
  std::string marks, list;
  for (const int i : bytes) {
    marks.resize(static_cast<size_t>(3 * i), ' ');
    marks += "^^";
    list += (list.empty() ? "" : ", ") + std::to_string(i);
  }
  run.output.Text("  block " + std::to_string(n) + ": byte" + (bytes.size() > 1 ? "s " : " ") +
                  list);
  run.output.Text("    " + BlockHex(first, n) + "  " + one);
  run.output.Text("    " + BlockHex(second, n) + "  " + two);
  run.output.Text("    " + marks);
  run.output.Record({{"sector", Geometry::SectorOf(n)}, {"block", n}, {"bytes", bytes}});
}

}  // namespace

int DiffCommand(Invocation &run) {
  if (!Operands(run, 2, 2)) return Usage(run, "diff takes FILE1 FILE2");
  CardImage first, second;
  if (!ReadDumpOperand(run, 0, &first) || !ReadDumpOperand(run, 1, &second)) {
    return kUsage;
  }
  const std::string &one = Operand(run, 0), &two = Operand(run, 1);
  std::vector<std::pair<int, std::vector<int>>> differences;
  const int blocks = std::min(first.geometry.blocks(), second.geometry.blocks());
  for (int n = 0; n < blocks; ++n) {
    std::vector<int> bytes = DifferingBytes(first, second, n);
    if (!bytes.empty()) differences.emplace_back(n, std::move(bytes));
  }
  const bool sizes_differ = first.geometry.blocks() != second.geometry.blocks();
  if (sizes_differ) {
    run.output.Text("sizes differ: " + one + " is a " + first.geometry.name() + " card, " + two +
                    " a " + second.geometry.name() + "; the blocks both have" +
                    (differences.empty() ? " are the same" : ":"));
  } else if (differences.empty()) {
    run.output.Text("the same");
  }
  int last_sector = -1;
  for (const auto &[n, bytes] : differences) {
    const int sector = Geometry::SectorOf(n);
    if (sector != last_sector) run.output.Text("sector " + std::to_string(sector));
    last_sector = sector;
    ShowDifference(run, first, second, one, two, n, bytes);
  }
  const bool same = !sizes_differ && differences.empty();
  run.output.Record(
      {{"same", same}, {"sizes", json::array({first.geometry.name(), second.geometry.name()})}});
  return same ? kDone : kCardSaidNo;
}

namespace {

// Three or four bytes (the user byte after the access bits is ignored).
bool ParseAccessBytes(const std::string &text, uint8_t bytes[3]) {
  std::vector<uint8_t> parsed;
  if (!cmifare_tools::ParseHex(text, &parsed) || parsed.size() < 3 || parsed.size() > 4) {
    return false;
  }
  std::copy_n(parsed.begin(), 3, bytes);
  return true;
}

bool ParseCode(const std::string &text, uint8_t *code) {
  if (text.size() != 3 || text.find_first_not_of("01") != std::string::npos) return false;
  *code = static_cast<uint8_t>((text[0] - '0') << 2 | (text[1] - '0') << 1 | (text[2] - '0'));
  return true;
}

std::string CodeText(int code) {
  return std::to_string(code >> 2 & 1) + std::to_string(code >> 1 & 1) + std::to_string(code & 1);
}

void ShowConditions(Invocation &run, const uint8_t bytes[3], const AccessConditions &conditions) {
  static const char *const kGroups[] = {"group 0", "group 1", "group 2", "trailer"};
  run.output.Text("access bits " + HexBytes(bytes, 3) +
                  " (group 0..2: block 0..2 of a small sector, blocks 0-4, 5-9, 10-14 of a "
                  "large one)");
  json groups = json::object();
  for (int group = 0; group < 4; ++group) {
    const int code = conditions.code[group];
    const std::string words =
        group == 3 ? cmifare_tools::DescribeTrailer(code) : cmifare_tools::DescribeData(code);
    char line[24];
    snprintf(line, sizeof line, "  %-9s %s  ", kGroups[group], CodeText(code).c_str());
    run.output.Text(line + words);
    groups[kGroups[group]] = {{"code", CodeText(code)}, {"rights", words}};
  }
  run.output.Record({{"access_bits", HexDigits(bytes, 3)}, {"groups", groups}});
}

}  // namespace

int AclCommand(Invocation &run) {
  AccessConditions conditions;
  uint8_t bytes[3];
  if (run.options.encode) {
    if (!Operands(run, 4, 4)) return Usage(run, "acl --encode takes four codes C1C2C3");
    for (int group = 0; group < 4; ++group) {
      if (!ParseCode(Operand(run, group), &conditions.code[group])) {
        return Usage(run, "a code is three binary digits C1C2C3, such as 001, not \"" +
                              Operand(run, group) + "\"");
      }
    }
    conditions.Encode(bytes);
    ShowConditions(run, bytes, conditions);
    return kDone;
  }
  if (!Operands(run, 1, 1)) return Usage(run, "acl takes HEX6 (bytes 6 to 8 of a trailer)");
  if (!ParseAccessBytes(Operand(run, 0), bytes)) {
    return Usage(run,
                 "the access bits are 3 bytes as 6 hex digits, or 8 digits with the user byte, "
                 "not \"" +
                     Operand(run, 0) + "\"");
  }
  if (!AccessConditions::Decode(bytes, &conditions)) {
    run.output.Text("access bits " + HexBytes(bytes, 3) +
                    ": inconsistent (C1, C2, C3 must each appear once plain and once "
                    "inverted): such a trailer blocks its sector for good");
    run.output.Record({{"access_bits", HexDigits(bytes, 3)}, {"consistent", false}});
    return kCardSaidNo;
  }
  ShowConditions(run, bytes, conditions);
  return kDone;
}

}  // namespace cmifare_cli
