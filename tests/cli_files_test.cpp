// The files users hand the tool, and what it refuses to write.
#include <gtest/gtest.h>

#include "common/hex.h"
#include "dump_file.h"
#include "keys.h"
#include "safety.h"

namespace {

using namespace cmifare_cli;
using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string &text) {
  Bytes bytes;
  EXPECT_TRUE(cmifare_tools::ParseHex(text, &bytes)) << text;
  return bytes;
}

TEST(Dictionary, CommunityFormatWithNumberedComplaints) {
  std::vector<Key> keys;
  std::vector<std::string> warnings;
  ParseDictionary(
      "# comment\n"
      "ffffffffffff\n"
      "  A0A1A2A3A4A5   # MAD key\r\n"
      "\n"
      "\t\n"
      "D3F7D3F7D3F7\t \n"
      "FFFFFFFFFFFF\n"
      "A0A1A2A3A4A\n"
      "A0A1A2A3A4A5A6\n"
      "ZZZZZZZZZZZZ\n"
      "0123 4567 89AB\n"
      "#FFFFFFFFFFFE\n",
      "site.dic", &keys, &warnings);
  std::vector<std::string> hex;
  for (const Key &key : keys) hex.push_back(KeyHex(key));
  EXPECT_EQ(hex, (std::vector<std::string>{"FFFFFFFFFFFF", "A0A1A2A3A4A5", "D3F7D3F7D3F7"}));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "site.dic:8: not a key (12 hex digits): \"A0A1A2A3A4A\"",
                          "site.dic:9: not a key (12 hex digits): \"A0A1A2A3A4A5A6\"",
                          "site.dic:10: not a key (12 hex digits): \"ZZZZZZZZZZZZ\"",
                          "site.dic:11: not a key (12 hex digits): \"0123 4567 89AB\"",
                      }));
  std::string error;
  EXPECT_FALSE(ReadDictionary("/nonexistent.dic", &keys, &warnings, &error));
  EXPECT_EQ(error, "/nonexistent.dic: No such file or directory");
}

TEST(DumpFiles, MalformedFilesAreNamedByFileAndLine) {
  const std::string block = "00112233445566778899AABBCCDDEEFF\n";
  std::string blocks;
  for (int i = 0; i < 64; ++i) blocks += block;
  const struct {
    DumpFormat format;
    std::string contents;
    const char *error;
  } kCases[] = {
      {DumpFormat::kBin, std::string(1000, '\0'),
       "f: 1000 bytes is no card size (320 (Mini), 1024 (1K), 2048 (2K) or 4096 (4K) bytes)"},
      {DumpFormat::kEml, block + block + "0011\n",
       "f:3: expected a block as 32 hex digits (dashes for what was not read: "},
      {DumpFormat::kEml, block + "00112233445566778899AABBCCDDEEFG\n",
       "f:2: expected a block as 32 hex digits (dashes for what was not read: "},
      {DumpFormat::kEml, block + block, "f: 2 blocks is no card size (20, 64, 128 or 256 blocks)"},
      {DumpFormat::kEml, blocks + blocks + blocks + blocks + block, "f:257: more than 256 blocks"},
      {DumpFormat::kJson, "{\n\"FileType\": \"mfc v2\",\n\"blocks\": {]\n}", "f:3: not JSON ("},
      {DumpFormat::kJson, "[1, 2]", "f: not a JSON object"},
      {DumpFormat::kJson, "[6e666]", "f: not JSON that can be read ("},
      {DumpFormat::kJson, R"({"FileType": "mfu", "blocks": {}})",
       "f: \"FileType\" is not one of a MIFARE Classic dump (\"mfc ...\")"},
      {DumpFormat::kJson, R"({"FileType": "mfc v2"})", "f: no \"blocks\" object"},
      {DumpFormat::kJson, R"({"FileType": "mfc v2", "blocks": {"0": "00"}})",
       "f: 1 blocks is no card size (20, 64, 128 or 256 blocks)"},
  };
  for (const auto &c : kCases) {
    CardImage image;
    std::string error;
    EXPECT_FALSE(ParseDump(c.contents, c.format, "f", &image, &error)) << c.error;
    EXPECT_EQ(error.substr(0, strlen(c.error)), c.error);
  }
  std::string twenty = "{\"FileType\": \"mfcard\", \"blocks\": {";
  for (int i = 0; i < 20; ++i)
    twenty += (i ? ", \"" : "\"") + std::to_string(i == 7 ? 70 : i) + "\": \"" +
              std::string(32, '0') + "\"";
  CardImage image;
  std::string error;
  EXPECT_FALSE(ParseDump(twenty + "}}", DumpFormat::kJson, "f", &image, &error));
  EXPECT_EQ(error, "f: block 7 is missing");
  // Dashes for a key go only where a trailer holds one.
  std::string eml;
  for (int i = 0; i < 64; ++i) {
    eml += i == 5 ? "------------" + block.substr(12) : block;
  }
  EXPECT_FALSE(ParseDump(eml, DumpFormat::kEml, "f", &image, &error));
  EXPECT_EQ(error, "f:6: block 5 is no sector trailer, so it has no keys to mark");
}

TEST(DumpFiles, EachFormatReadsBackWhatItWrote) {
  for (const char *size : {"mini", "1k", "4k"}) {
    Geometry geometry;
    ASSERT_TRUE(Geometry::FromName(size, &geometry));
    CardImage image(geometry);
    for (size_t i = 0; i < image.bytes.size(); ++i) image.bytes[i] = static_cast<uint8_t>(i * 13);
    std::fill(image.known.begin(), image.known.end(), true);
    image.known[5] = false;
    std::fill(image.block(5), image.block(5) + 16, 0);
    // Sector 2's trailer read without its key A, sector 3's without key B;
    // sector 4 not read at all.
    image.unknown_keys[2].a = true;
    std::fill(image.block(11), image.block(11) + 6, 0);
    image.unknown_keys[3].b = true;
    std::fill(image.block(15) + 10, image.block(15) + 16, 0);
    std::fill(image.known.begin() + 16, image.known.begin() + 20, false);
    std::fill(image.block(16), image.block(20), 0);
    image.uid.assign(image.bytes.begin(), image.bytes.begin() + 4);
    for (const DumpFormat format : {DumpFormat::kBin, DumpFormat::kEml, DumpFormat::kJson}) {
      SCOPED_TRACE(std::string(size) + " " + FormatName(format));
      CardImage read;
      std::string error;
      ASSERT_TRUE(ParseDump(FormatDump(image, format), format, "f", &read, &error)) << error;
      EXPECT_EQ(read.geometry.size(), geometry.size());
      EXPECT_EQ(read.bytes, image.bytes);
      // A raw image cannot mark a block it does not hold, nor a key; a
      // trailer of zeros, though, is no trailer a card could hold.
      const bool raw = format == DumpFormat::kBin;
      EXPECT_EQ(read.known[5], raw);
      EXPECT_TRUE(read.known[6]);
      EXPECT_EQ(read.unknown_keys[2].a, !raw);
      EXPECT_FALSE(read.unknown_keys[2].b);
      EXPECT_EQ(read.unknown_keys[3].b, !raw);
      EXPECT_TRUE(read.known[11] && read.known[15]);
      for (int block = 16; block < 20; ++block) EXPECT_FALSE(read.known[block]) << block;
      EXPECT_TRUE(!geometry.HasBlock(20) || read.known[20]);
    }
  }
}

TEST(DumpFiles, FormatFromTheExtension) {
  const struct {
    const char *path;
    bool known;
    DumpFormat format;
  } kCases[] = {
      {"card.bin", true, DumpFormat::kBin},     {"card.MFD", true, DumpFormat::kBin},
      {"a.b/card.eml", true, DumpFormat::kEml}, {"card.json", true, DumpFormat::kJson},
      {"card.txt", false, DumpFormat::kBin},    {"dir.json/card", false, DumpFormat::kBin},
  };
  for (const auto &c : kCases) {
    DumpFormat format = DumpFormat::kBin;
    EXPECT_EQ(FormatOfPath(c.path, &format), c.known) << c.path;
    if (c.known) {
      EXPECT_EQ(format, c.format) << c.path;
    }
  }
}

TEST(Safety, TrailersAndBlockZeroByTheDataSheetCodes) {
  const struct {
    int block;
    const char *data;
    bool allow_irreversible, force;
    const char *refusal;  // start of it; empty: may be written
  } kCases[] = {
      {7, "FFFFFFFFFFFF FF0780 69 FFFFFFFFFFFF", false, false, ""},  // transport
      {7, "A0A1A2A3A4A5 787788 69 B0B1B2B3B4B5", false, false, ""},
      {7, "FFFFFFFFFFFF 7F0788 69 FFFFFFFFFFFF", false, false, ""},
      {7, "FFFFFFFFFFFF 08778F 69 FFFFFFFFFFFF", false, false, ""},
      {7, "FFFFFFFFFFFF FF0F80 69 FFFFFFFFFFFF", true, true,
       "sector 1 trailer: the access bits are inconsistent"},
      {7, "FFFFFFFFFFFF 000000 00 FFFFFFFFFFFF", true, true,
       "sector 1 trailer: the access bits are inconsistent"},
      {7, "FFFFFFFFFFFF FF0F00 69 FFFFFFFFFFFF", false, false,
       "sector 1 trailer: the access bits could never be changed again"},
      {7, "FFFFFFFFFFFF FF0F00 69 FFFFFFFFFFFF", true, false, ""},
      {11, "FFFFFFFFFFFF 778F08 69 FFFFFFFFFFFF", false, false,
       "sector 2 trailer: the access bits could never be changed again; key A could never be "
       "changed again; key B could never be changed again"},
      {15, "FFFFFFFFFFFF 0870FF 69 FFFFFFFFFFFF", false, false,
       "sector 3 trailer: block 12 could never be written again; block 13 could never"},
      {143, "FFFFFFFFFFFF DD25A2 69 FFFFFFFFFFFF", false, false,
       "sector 32 trailer: blocks 133 to 137 could never be written again"},
      {4, "FFFFFFFFFFFF FF0F80 69 FFFFFFFFFFFF", false, false, ""},  // a data block
      {0, "A1B2C3D404080400 0000000000000000", false, false,
       "block 0 is the manufacturer block: it is written only with --force"},
      {0, "A1B2C3D404080400 0000000000000000", false, true, ""},
      {0, "A1B2C3D405080400 0000000000000000", false, true,
       "block 0: byte 4 is not the check byte"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::to_string(c.block) + " " + c.data);
    WriteRules rules;
    rules.allow_irreversible = c.allow_irreversible;
    rules.force = c.force;
    const std::string refusal = WriteRefusal(c.block, Hex(c.data).data(), rules);
    EXPECT_EQ(refusal.substr(0, strlen(c.refusal)), c.refusal);
    EXPECT_EQ(refusal.empty(), strlen(c.refusal) == 0) << refusal;
  }
}

}  // namespace
