// The commands that need no reader: a dump decoded, two dumps compared,
// access bytes decoded and encoded.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "layouts/card_data.h"
#include "command_line/commands.h"
#include "common/hex.h"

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

// 32 hex digits, "--" for each byte not known.
std::string BlockHex(const CardImage &image, int n) {
  std::string text;
  for (int i = 0; i < 16; ++i) {
    text += (i ? " " : "") + (image.ByteKnown(n, i) ? HexDigits(image.block(n) + i, 1) : "--");
  }
  return text;
}

std::string BlockAscii(const CardImage &image, int n) {
  std::string text;
  for (int i = 0; i < 16; ++i) {
    const uint8_t byte = image.block(n)[i];
    text += !image.ByteKnown(n, i) ? ' ' : isprint(byte) ? static_cast<char>(byte) : '.';
  }
  return text;
}

// A MAD part of `length` bytes from `first_block`, or that it was not read.
void ViewMadPart(Invocation &run, const CardImage &image, const std::string &name, int first_block,
                 size_t length) {
  for (int n = first_block; n < first_block + static_cast<int>(length) / kBlockSize; ++n) {
    if (!image.known[n]) {
      run.output.Text(name + ": not read");
      return;
    }
  }
  run.output.Text(name + ": " + DescribeMadPart(DecodeMadPart(image.block(first_block), length)));
}

// Sector 0's general purpose byte and the MAD parts it announces: v1 in
// sector 0, v2 in sector 16 too where its version bits say 2.
void ViewMad(Invocation &run, const CardImage &image) {
  if (!image.known[3]) return;
  const uint8_t purpose = image.block(3)[cmifare_tools::kUserByteOffset];
  const bool present = (purpose & 0x80) != 0;
  const int version = purpose & 0x03;
  run.output.Text("general purpose byte " + HexDigits(&purpose, 1) + ": " +
                  (present ? "a MAD, version " + std::to_string(version) + " (bit 7 set)"
                           : "no MAD (bit 7 clear)"));
  if (!present) return;
  ViewMadPart(run, image, "MAD v1", 1, 32);
  if (version == 2 && image.geometry.HasSector(kMadV2Sector)) {
    ViewMadPart(run, image, "MAD v2", Geometry::FirstBlock(kMadV2Sector), 48);
  }
}

}  // namespace

int ViewCommand(Invocation &run) {
  if (!Operands(run, 1, 1)) return Usage(run, "view takes FILE");
  CardImage image;
  if (!ReadDumpOperand(run, 0, &image)) return kUsage;
  const Geometry &geometry = image.geometry;
  run.output.Text(Operand(run, 0) + ": a " + std::string(geometry.name()) + " card, " +
                  std::to_string(geometry.blocks()) + " blocks, UID " +
                  HexBytes(image.uid.data(), image.uid.size()));
  ViewMad(run, image);
  for (int sector = 0; sector < geometry.sectors(); ++sector) {
    run.output.Text("sector " + std::to_string(sector));
    json blocks = json::array();
    for (int n = Geometry::FirstBlock(sector); n <= Geometry::TrailerOf(sector); ++n) {
      char number[16];
      snprintf(number, sizeof number, "%5d", n);
      run.output.Text(std::string(number) + "  " + BlockHex(image, n) + "  |" +
                      BlockAscii(image, n) + "|");
      json entry = {{"block", n}, {"read", image.known[n]}};
      if (image.known[n]) entry["data"] = HexDigits(image.block(n), 16);
      ValueBlock value;
      std::string problem;
      if (!Geometry::IsTrailer(n) && image.known[n] &&
          DecodeValueBlock(image.block(n), &value, &problem)) {
        run.output.Text("         value block: " + std::to_string(value.value) + ", address " +
                        HexDigits(&value.address, 1));
        entry["value"] = value.value;
        entry["address"] = HexDigits(&value.address, 1);
      }
      if (Geometry::IsTrailer(n) && image.known[n]) {
        Block trailer;
        std::copy_n(image.block(n), 16, trailer.begin());
        ShowTrailer(run.output, n, trailer, &image.unknown_keys[sector]);
        entry["trailer"] = TrailerJson(n, trailer);
      }
      blocks.push_back(entry);
    }
    run.output.Record({{"sector", sector}, {"blocks", blocks}});
  }
  return kDone;
}

int DiffCommand(Invocation &run) {
  if (!Operands(run, 2, 2)) return Usage(run, "diff takes FILE1 FILE2");
  CardImage first, second;
  if (!ReadDumpOperand(run, 0, &first) || !ReadDumpOperand(run, 1, &second)) {
    return kUsage;
  }
  const std::string &one = Operand(run, 0), &two = Operand(run, 1);
  bool differ = first.geometry.blocks() != second.geometry.blocks();
  if (differ) {
    run.output.Text("sizes differ: " + one + " is a " + first.geometry.name() + " card, " + two +
                    " a " + second.geometry.name() + "; the blocks both have:");
  }
  const int blocks = std::min(first.geometry.blocks(), second.geometry.blocks());
  int last_sector = -1;
  for (int n = 0; n < blocks; ++n) {
    std::vector<int> bytes;
    for (int i = 0; i < 16; ++i) {
      // A byte known in one dump only differs; unknown in both, it does not.
      const bool known = first.ByteKnown(n, i);
      if (known != second.ByteKnown(n, i) || (known && first.block(n)[i] != second.block(n)[i])) {
        bytes.push_back(i);
      }
    }
    if (bytes.empty()) continue;
    differ = true;
    const int sector = Geometry::SectorOf(n);
    if (sector != last_sector) run.output.Text("sector " + std::to_string(sector));
    last_sector = sector;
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
    run.output.Record({{"sector", sector}, {"block", n}, {"bytes", bytes}});
  }
  if (!differ) run.output.Text("the same");
  run.output.Record({{"same", !differ}});
  return differ ? kCardSaidNo : kDone;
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
                 "the access bits are 3 bytes as 6 hex digits, not \"" + Operand(run, 0) + "\"");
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
