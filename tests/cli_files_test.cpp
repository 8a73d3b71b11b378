// The files users hand the tool, and what it refuses to write.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "formats/dump_file.h"
#include "formats/keys.h"
#include "layouts/safety.h"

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
      {DumpFormat::kJson, "{\n\"FileType\": \"mfc v2\",\n\"blocks\"", "f:3: not JSON ("},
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

// A 1K dump in eml with `line` in place of block `block`.
std::string EmlWithLine(int block, const std::string &line) {
  std::string eml;
  for (int n = 0; n < 64; ++n) {
    eml += (n == block ? line : "00112233445566778899AABBCCDDEEFF") + "\n";
  }
  return eml;
}

// An eml line is 32 hex digits, 32 dashes for a block not read, or 12
// dashes in place of a trailer's key A or key B; anything else is refused,
// naming the line. Each case puts one line in place of block 5 (data) or
// block 7 (sector 1's trailer).
TEST(DumpFiles, EmlBlockLinesThatAreNoBlockAreRefusedNamingTheLine) {
  const std::string kNotABlock = "expected a block as 32 hex digits";
  const std::string kNoKeys = "block 5 is no sector trailer, so it has no keys to mark";
  const struct {
    int block;
    const char *line;
    std::string error;  // after "f:LINE: "
  } kCases[] = {
      {5, "00--2233445566778899AABBCCDDEEFF", kNotABlock},
      {5, "00112233445566778899AABBCCDDEE--", kNotABlock},
      {5, "------------66778899AABBCCDDEEFF", kNoKeys},
      {5, "00112233445566778899------------", kNoKeys},
      {5, "-------------------------------", kNotABlock},
      {5, "---------------------------------", kNotABlock},
      {5, "00:1122334455667788:99AABBCCDDEE", kNotABlock},
      {5, "00112233445566778899AABBCCDDEEFF00", kNotABlock},
      {7, "-----------0FF078069B0B1B2B3B4B5", kNotABlock},
      {7, "A0A1A2A3A4A5FF07--69B0B1B2B3B4B5", kNotABlock},
  };
  for (const auto &c : kCases) {
    CardImage image;
    std::string error;
    EXPECT_FALSE(ParseDump(EmlWithLine(c.block, c.line), DumpFormat::kEml, "f", &image, &error))
        << c.line;
    const std::string expected = "f:" + std::to_string(c.block + 1) + ": " + c.error;
    EXPECT_EQ(error.substr(0, expected.size()), expected) << c.line;
  }
}

TEST(DumpFiles, EmlBlockLinesMarkWhatWasNotRead) {
  const struct {
    int block;
    const char *line;
    bool known, key_a_unknown, key_b_unknown;
    const char *bytes, *written;  // as taken, and as eml writes it again
  } kCases[] = {
      {5, "--------------------------------", false, false, false,
       "00000000000000000000000000000000", "--------------------------------"},
      {5, "00112233445566778899aabbccddeeff\r", true, false, false,
       "00112233445566778899AABBCCDDEEFF", "00112233445566778899AABBCCDDEEFF"},
      {7, "------------FF078069B0B1B2B3B4B5", true, true, false, "000000000000FF078069B0B1B2B3B4B5",
       "------------FF078069B0B1B2B3B4B5"},
      {7, "A0A1A2A3A4A5FF078069------------", true, false, true, "A0A1A2A3A4A5FF078069000000000000",
       "A0A1A2A3A4A5FF078069------------"},
      {7, "------------FF078069------------", true, true, true, "000000000000FF078069000000000000",
       "------------FF078069------------"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.line);
    CardImage image;
    std::string error;
    ASSERT_TRUE(ParseDump(EmlWithLine(c.block, c.line), DumpFormat::kEml, "f", &image, &error))
        << error;
    EXPECT_EQ(image.known[c.block], c.known);
    EXPECT_EQ(image.unknown_keys[1].a, c.key_a_unknown);
    EXPECT_EQ(image.unknown_keys[1].b, c.key_b_unknown);
    EXPECT_EQ(Bytes(image.block(c.block), image.block(c.block) + 16), Hex(c.bytes));
    EXPECT_TRUE(image.known[4] && image.known[6]) << "the blocks around it";
    EXPECT_EQ(FormatDump(image, DumpFormat::kEml).substr(33 * c.block, 32), c.written);
  }
}

// An .mct names each sector; its highest gives the card's size, and a
// number past the largest card's table is refused naming the line.
TEST(DumpFiles, MctSectorLines) {
  const std::string block = "00112233445566778899AABBCCDDEEFF\n";
  const std::string four = block + block + block + block;
  std::string sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen += block;
  seventeen = sixteen + block;
  const struct {
    std::string contents;
    const char *error;
  } kRefused[] = {
      {"+Sector: 40\n" + four, "f:1: \"+Sector:\" takes a sector number, 0 to 39"},
      {"+Sector: 0\n" + four + "+Sector: 40\n" + four,
       "f:6: \"+Sector:\" takes a sector number, 0 to 39"},
      {"+Sector: 99\n" + four, "f:1: \"+Sector:\" takes a sector number, 0 to 39"},
      {"+Sector: 100\n" + four, "f:1: \"+Sector:\" takes a sector number, 0 to 39"},
      {"+Sector: -1\n" + four, "f:1: \"+Sector:\" takes a sector number, 0 to 39"},
      {"+Sector:\n" + four, "f:1: \"+Sector:\" takes a sector number, 0 to 39"},
      {"+Sector: 1 2\n" + four, "f:1: \"+Sector:\" takes a sector number, 0 to 39"},
      {block + "+Sector: 0\n", "f:1: a block before the first \"+Sector:\" line"},
      {"+Sector: 1\n" + four + block, "f:6: more blocks than sector 1 has"},
      {"+Sector: 1\n" + four + "+Sector: 2\n" + four +
           "+Sector: 1\n*No keys found or dead sector\n",
       "f:11: sector 1 is given twice"},
      {"+Sector: 32\n" + seventeen, "f:18: more blocks than sector 32 has"},
      {"+Sector: 0\n" + block + "00112233\n", "f:3: expected a block as 32 hex digits"},
      {"*No keys found or dead sector\n", "f: no \"+Sector:\" line"},
      {"", "f: no \"+Sector:\" line"},
  };
  for (const auto &c : kRefused) {
    CardImage image;
    std::string error;
    EXPECT_FALSE(ParseDump(c.contents, DumpFormat::kMct, "f", &image, &error)) << c.error;
    EXPECT_EQ(error.substr(0, strlen(c.error)), c.error);
  }
  const struct {
    std::string contents;
    int blocks;
    std::vector<int> read;  // every other block is not
  } kTaken[] = {
      {"+Sector: 4\n" + four, 20, {16, 17, 18, 19}},
      {"+Sector:5\n" + four, 64, {20, 21, 22, 23}},
      {"+Sector: 15\n" + four + "+Sector: 1\n" + four, 64, {4, 5, 6, 7, 60, 61, 62, 63}},
      {"+Sector: 16\n" + four, 128, {64, 65, 66, 67}},
      {"+Sector: 31\n" + four, 128, {124, 125, 126, 127}},
      {"+Sector: 32\n" + sixteen,
       256,
       {128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143}},
      {"+Sector: 39\n*No keys found or dead sector\n+Sector: 0\n" + four, 256, {0, 1, 2, 3}},
  };
  for (const auto &c : kTaken) {
    SCOPED_TRACE(c.contents.substr(0, 12));
    CardImage image;
    std::string error;
    ASSERT_TRUE(ParseDump(c.contents, DumpFormat::kMct, "f", &image, &error)) << error;
    EXPECT_EQ(image.geometry.blocks(), c.blocks);
    std::vector<int> read;
    for (int n = 0; n < image.geometry.blocks(); ++n) {
      if (image.known[n]) read.push_back(n);
    }
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(Bytes(image.block(c.read[0]), image.block(c.read[0]) + 16),
              Hex("00112233445566778899AABBCCDDEEFF"));
  }
}

// A json dump gives each read trailer's known keys and describes its access
// conditions per group of blocks, each named by its first block: one block
// each in a small sector, five in a large one.
TEST(DumpFiles, JsonSectorKeysWithTheAccessTextOfEachGroup) {
  Geometry geometry;
  ASSERT_TRUE(Geometry::FromName("4k", &geometry));
  CardImage image(geometry);
  std::fill(image.known.begin(), image.known.end(), true);
  const Bytes block0 = Hex("A1B2C3D4 04 18 0200 00000000000000");
  std::copy(block0.begin(), block0.end(), image.block(0));
  image.uid = Hex("A1B2C3D4");
  // Codes 000, 010, 110 for the data groups, 001 for the trailer.
  const Bytes mixed = Hex("FFFFFFFFFFFF 9B4786 42 FFFFFFFFFFFF");
  for (const int trailer : {7, 143, 255})
    std::copy(mixed.begin(), mixed.end(), image.block(trailer));
  const Bytes inconsistent = Hex("FFFFFFFFFFFF FF0F80 69 FFFFFFFFFFFF");
  std::copy(inconsistent.begin(), inconsistent.end(), image.block(11));
  // Sector 3's key B and sector 4's key A unknown, sector 5 not read.
  const Bytes no_key_b = Hex("FFFFFFFFFFFF FF0780 69 000000000000");
  std::copy(no_key_b.begin(), no_key_b.end(), image.block(15));
  image.unknown_keys[3].b = true;
  const Bytes no_key_a = Hex("000000000000 FF0780 69 FFFFFFFFFFFF");
  std::copy(no_key_a.begin(), no_key_a.end(), image.block(19));
  image.unknown_keys[4].a = true;
  std::fill(image.known.begin() + 20, image.known.begin() + 24, false);
  const auto document = nlohmann::json::parse(FormatDump(image, DumpFormat::kJson));
  // Indented, as people read it.
  EXPECT_EQ(FormatDump(image, DumpFormat::kJson)
                .rfind("{\n  \"Created\": \"cmifare\",\n  \"FileType\": \"mfc v2\",\n  \"Card\": "
                       "{\n    \"UID\"",
                       0),
            0u);
  const char *const kTransport = "read AB; write AB; increment AB; decrement transfer restore AB";
  const char *const kValue = "read AB; write B; increment B; decrement transfer restore AB";
  const char *const kTrailer = "write A by A; read/write ACCESS by A; read/write B by A";
  const nlohmann::json small = {{"block4", kTransport},
                                {"block5", "read AB"},
                                {"block6", kValue},
                                {"block7", kTrailer},
                                {"UserData", "42"}};
  const nlohmann::json large = {{"block128", kTransport},
                                {"block133", "read AB"},
                                {"block138", kValue},
                                {"block143", kTrailer},
                                {"UserData", "42"}};
  const nlohmann::json last = {{"block240", kTransport},
                               {"block245", "read AB"},
                               {"block250", kValue},
                               {"block255", kTrailer},
                               {"UserData", "42"}};
  const nlohmann::json blocked = {{"error", "inconsistent access bits: the sector is blocked"},
                                  {"UserData", "69"}};
  const auto &sectors = document.at("SectorKeys");
  EXPECT_EQ(sectors.at("1").at("AccessConditionsText"), small);
  EXPECT_EQ(sectors.at("1").at("AccessConditions"), "9B478642");
  EXPECT_EQ(sectors.at("32").at("AccessConditionsText"), large);
  EXPECT_EQ(sectors.at("39").at("AccessConditionsText"), last);
  EXPECT_EQ(sectors.at("2").at("AccessConditionsText"), blocked);
  const struct {
    const char *sector;
    bool key_a, key_b;
  } kKeys[] = {{"1", true, true}, {"3", true, false}, {"4", false, true}};
  for (const auto &c : kKeys) {
    SCOPED_TRACE(c.sector);
    const auto &entry = sectors.at(c.sector);
    EXPECT_EQ(entry.value("KeyA", "left out"), c.key_a ? "FFFFFFFFFFFF" : "left out");
    EXPECT_EQ(entry.value("KeyB", "left out"), c.key_b ? "FFFFFFFFFFFF" : "left out");
  }
  EXPECT_FALSE(sectors.contains("5"));
  EXPECT_EQ(document.at("UnknownKeys"), nlohmann::json::parse(R"({"3": ["KeyB"], "4": ["KeyA"]})"));
  EXPECT_EQ(document.at("UnreadBlocks"), nlohmann::json::parse("[20, 21, 22, 23]"));
  EXPECT_EQ(document.at("Card"), nlohmann::json::parse(R"({"UID": "A1B2C3D4", "ATQA": "0200",
                                                        "SAK": "18"})"));
  // A 7-byte UID: SAK and ATQA follow it.
  const Bytes long_block0 = Hex("04112233445566 18 4400 00000000000000");
  std::copy(long_block0.begin(), long_block0.end(), image.block(0));
  image.uid = Hex("04112233445566");
  EXPECT_EQ(nlohmann::json::parse(FormatDump(image, DumpFormat::kJson)).at("Card"),
            nlohmann::json::parse(R"({"UID": "04112233445566", "ATQA": "4400", "SAK": "18"})"));
}

// What a json dump lists as not read must name blocks and keys of the card:
// anything else is refused, since what it meant would pass for read.
TEST(DumpFiles, JsonListsOfWhatWasNotReadNameTheCardsBlocksAndKeys) {
  std::string mini = R"({"FileType": "mfc v2", "blocks": {)";
  for (int n = 0; n < 20; ++n) {
    mini += (n ? ", \"" : "\"") + std::to_string(n) + "\": \"" + std::string(32, '0') + "\"";
  }
  mini += "}";
  const struct {
    const char *lists;
    const char *error;
  } kRefused[] = {
      {R"("UnreadBlocks": [20])",
       R"(f: "UnreadBlocks" holds 20, which is no block of a mini card)"},
      {R"("UnreadBlocks": [-1])",
       R"(f: "UnreadBlocks" holds -1, which is no block of a mini card)"},
      {R"("UnreadBlocks": ["5"])",
       R"(f: "UnreadBlocks" holds "5", which is no block of a mini card)"},
      {R"("UnreadBlocks": [4.5])",
       R"(f: "UnreadBlocks" holds 4.5, which is no block of a mini card)"},
      {R"("UnreadBlocks": [4294967300])",
       R"(f: "UnreadBlocks" holds 4294967300, which is no block of a mini card)"},
      {R"("UnreadBlocks": 5)", R"(f: "UnreadBlocks" is not a list of blocks)"},
      {R"("UnknownKeys": [])", R"(f: "UnknownKeys" is not an object of sectors)"},
      {R"("UnknownKeys": {"5": ["KeyA"]})",
       R"(f: "UnknownKeys" names "5", which is no sector of a mini card)"},
      {R"("UnknownKeys": {"x": ["KeyA"]})",
       R"(f: "UnknownKeys" names "x", which is no sector of a mini card)"},
      {R"("UnknownKeys": {"1": "KeyA"})",
       R"(f: "UnknownKeys" of sector 1 is not a list of "KeyA" and "KeyB")"},
      {R"("UnknownKeys": {"1": ["KeyC"]})",
       R"(f: "UnknownKeys" of sector 1 holds "KeyC", not "KeyA" or "KeyB")"},
      {R"("UnreadBlocks": [19], "UnknownKeys": {"4": ["KeyA", "KeyC"]})",
       R"(f: "UnknownKeys" of sector 4 holds "KeyC", not "KeyA" or "KeyB")"},
  };
  for (const auto &c : kRefused) {
    CardImage image;
    std::string error;
    EXPECT_FALSE(ParseDump(mini + ", " + c.lists + "}", DumpFormat::kJson, "f", &image, &error))
        << c.lists;
    EXPECT_EQ(error, c.error);
  }
  // Sector 4's trailer not read: its keys are not known anyway.
  CardImage image;
  std::string error;
  ASSERT_TRUE(ParseDump(mini + R"(, "UnreadBlocks": [4, 19], "UnknownKeys": {"1": ["KeyB"],
                                   "2": ["KeyA", "KeyB"], "4": ["KeyA"]}})",
                        DumpFormat::kJson, "f", &image, &error))
      << error;
  std::vector<int> unread;
  for (int n = 0; n < 20; ++n) {
    if (!image.known[n]) unread.push_back(n);
  }
  EXPECT_EQ(unread, (std::vector<int>{4, 19}));
  const struct {
    int sector;
    bool a, b;
  } kKeys[] = {
      {0, false, false}, {1, false, true}, {2, true, true}, {3, false, false}, {4, false, false}};
  for (const auto &c : kKeys) {
    EXPECT_EQ(image.unknown_keys[c.sector].a, c.a) << c.sector;
    EXPECT_EQ(image.unknown_keys[c.sector].b, c.b) << c.sector;
  }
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
    for (const DumpFormat format :
         {DumpFormat::kBin, DumpFormat::kEml, DumpFormat::kJson, DumpFormat::kMct}) {
      SCOPED_TRACE(std::string(size) + " " + FormatName(format));
      CardImage read;
      std::string error;
      ASSERT_TRUE(ParseDump(FormatDump(image, format), format, "f", &read, &error)) << error;
      EXPECT_EQ(read.geometry.size(), geometry.size());
      EXPECT_EQ(read.bytes, image.bytes);
      EXPECT_EQ(read.uid, image.uid);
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

// A sector is incomplete when a byte of it is not known: a block not read,
// or a trailer's key A or key B.
TEST(DumpFiles, IncompleteSectorsAreThoseWithAByteNotKnown) {
  Geometry geometry;
  ASSERT_TRUE(Geometry::FromName("4k", &geometry));
  CardImage image(geometry);
  std::fill(image.known.begin(), image.known.end(), true);
  image.known[5] = false;
  image.unknown_keys[2].a = true;
  image.unknown_keys[3].b = true;
  image.known[140] = false;
  EXPECT_EQ(image.IncompleteSectors(), (std::vector<int>{1, 2, 3, 32}));
  const struct {
    int block;
    bool complete;
  } kBlocks[] = {{4, true},   {5, false},  {7, true},    {8, true},  {11, false},
                 {15, false}, {139, true}, {140, false}, {143, true}};
  for (const auto &c : kBlocks) EXPECT_EQ(image.Complete(c.block), c.complete) << c.block;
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
