// Value blocks, the MAD and NDEF from the shared vector files, which the
// Java tests read too.
#include <ctype.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "layouts/card_data.h"
#include "common/hex.h"
#include "common/mifare.h"

namespace {

using namespace cmifare_cli;
using Bytes = std::vector<uint8_t>;
using cmifare_tools::Geometry;

// The lines of a vector file, comments and blank lines left out, each split
// into words.
std::vector<std::vector<std::string>> Vectors(const std::string &name) {
  std::ifstream file(std::string(CMIFARE_VECTORS_DIR) + "/" + name);
  EXPECT_TRUE(file.good()) << name;
  std::vector<std::vector<std::string>> cases;
  for (std::string line; std::getline(file, line);) {
    line = line.substr(0, line.find("  #"));
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    cases.emplace_back();
    for (std::string word; words >> word;) cases.back().push_back(word);
  }
  EXPECT_FALSE(cases.empty()) << name;
  return cases;
}

// The words from `from` on, joined by blanks.
std::string Rest(const std::vector<std::string> &words, size_t from) {
  std::string text;
  for (size_t i = from; i < words.size(); ++i) text += (i > from ? " " : "") + words[i];
  return text;
}

Bytes Hex(const std::string &text) {
  Bytes bytes;
  if (text != "-") {
    EXPECT_TRUE(cmifare_tools::ParseHex(text, &bytes)) << text;
  }
  return bytes;
}

TEST(ValueBlocks, DecodeAndEncodeTheSharedVectors) {
  for (const auto &words : Vectors("value_blocks.txt")) {
    SCOPED_TRACE(words[0]);
    const Bytes block = Hex(words[0]);
    ASSERT_EQ(block.size(), 16u);
    ValueBlock value;
    std::string problem;
    const bool valid = DecodeValueBlock(block.data(), &value, &problem);
    ASSERT_EQ(valid, words[1] == "value") << problem;
    if (!valid) {
      EXPECT_EQ(problem, Rest(words, 2));
      continue;
    }
    EXPECT_EQ(value.value, std::stoll(words[2]));
    EXPECT_EQ(value.address, std::stoi(words[3], nullptr, 16));
    uint8_t encoded[16];
    EncodeValueBlock(value, encoded);
    EXPECT_EQ(Bytes(encoded, encoded + 16), block);
  }
}

TEST(Mad, CrcPublisherAndAidsOfTheSharedVectors) {
  for (const auto &words : Vectors("mad.txt")) {
    SCOPED_TRACE(words[0]);
    const Bytes bytes = Hex(words[0]);
    ASSERT_TRUE(bytes.size() == 32 || bytes.size() == 48);
    const MadPart part = DecodeMadPart(bytes.data(), bytes.size());
    EXPECT_EQ(part.crc_holds, words[1] == "holds");
    EXPECT_EQ(part.publisher_sector, std::stoi(words[2]));
    std::string aids;
    for (const uint16_t aid : part.aids) {
      char text[8];
      snprintf(text, sizeof text, "%s%04X", aids.empty() ? "" : ",", aid);
      aids += text;
    }
    EXPECT_EQ(aids, words[3]);
    if (part.crc_holds) {
      EXPECT_EQ(EncodeMadPart(part.aids, part.info, bytes.size()), bytes);
    }
  }
}

TEST(Ndef, TlvStreamsOfTheSharedVectors) {
  for (const auto &words : Vectors("tlv.txt")) {
    SCOPED_TRACE(words[0].substr(0, 40));
    Bytes message;
    std::string problem;
    const bool found = FindNdefMessage(Hex(words[0]), &message, &problem);
    ASSERT_EQ(found, words[1] == "message") << problem;
    if (!found) {
      EXPECT_EQ(problem, Rest(words, 2));
      continue;
    }
    EXPECT_EQ(message, Hex(words[2]));
    Bytes again;
    ASSERT_TRUE(FindNdefMessage(NdefMessageTlv(message), &again, &problem));
    EXPECT_EQ(again, message);
  }
}

TEST(Ndef, RecordsOfTheSharedVectors) {
  for (const auto &words : Vectors("ndef.txt")) {
    SCOPED_TRACE(words[0] + " " + words[1].substr(0, 40));
    if (words[0] == "uri") {
      EXPECT_EQ(EncodeNdefMessage({UriRecord(words[1])}), Hex(words[2]));
      continue;
    }
    if (words[0] == "text") {
      EXPECT_EQ(EncodeNdefMessage({TextRecord(words[2], words[1])}), Hex(words[3]));
      continue;
    }
    std::vector<NdefRecord> records;
    std::string problem;
    const bool parsed = ParseNdefMessage(Hex(words[1]), &records, &problem);
    ASSERT_EQ(parsed, words[2] != "bad") << problem;
    if (!parsed) {
      EXPECT_EQ(problem, Rest(words, 3));
      continue;
    }
    std::string described;
    for (const NdefRecord &record : records) {
      described += (described.empty() ? "" : " | ") + DescribeRecord(record);
    }
    EXPECT_EQ(described, Rest(words, 2));
    EXPECT_EQ(EncodeNdefMessage(records), Hex(words[1]));
  }
}

TEST(AccessBits, CodesOfTheSharedVectors) {
  for (const auto &words : Vectors("access.txt")) {
    SCOPED_TRACE(words[0]);
    const Bytes bytes = Hex(words[0]);
    cmifare_tools::AccessConditions conditions;
    const bool consistent = cmifare_tools::AccessConditions::Decode(bytes.data(), &conditions);
    ASSERT_EQ(consistent, words[1] != "inconsistent");
    if (!consistent) continue;
    for (int group = 0; group < 4; ++group) {
      EXPECT_EQ(conditions.code[group], std::stoi(words[1 + group], nullptr, 2)) << group;
    }
    uint8_t encoded[3];
    conditions.Encode(encoded);
    EXPECT_EQ(Bytes(encoded, encoded + 3), bytes);
  }
}

// The TLV's length takes one byte below 255 and FF with two bytes from 255
// on, since FF in the one byte is the mark of the longer form.
TEST(Ndef, TlvLengthFormsAroundTwoHundredFiftyFive) {
  const struct {
    size_t size;
    const char *head;  // the bytes before the message
  } kCases[] = {
      {0, "0300"},       {1, "0301"},       {254, "03FE"},
      {255, "03FF00FF"}, {256, "03FF0100"}, {0x1234, "03FF1234"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.size);
    Bytes message(c.size);
    for (size_t i = 0; i < c.size; ++i) message[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes expected = Hex(c.head);
    expected.insert(expected.end(), message.begin(), message.end());
    expected.push_back(0xFE);
    EXPECT_EQ(NdefMessageTlv(message), expected);
  }
}

TEST(Ndef, AnEmptyMessageHasNoRecords) {
  std::vector<NdefRecord> records(1);
  std::string problem;
  EXPECT_TRUE(ParseNdefMessage({}, &records, &problem));
  EXPECT_TRUE(records.empty());
}

// A record's payload length takes one byte (SR set) below 256 bytes, four
// from 256 on.
TEST(Ndef, RecordLengthFormsAroundTwoHundredFiftySix) {
  const struct {
    size_t payload;
    const char *head;  // the bytes before the type
  } kCases[] = {{0, "D10100"}, {255, "D101FF"}, {256, "C10100000100"}, {300, "C1010000012C"}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.payload);
    NdefRecord record;
    record.tnf = 1;
    record.type = "X";
    record.payload.assign(c.payload, 0x61);
    Bytes expected = Hex(c.head);
    expected.push_back('X');
    expected.insert(expected.end(), record.payload.begin(), record.payload.end());
    EXPECT_EQ(EncodeNdefMessage({record}), expected);
  }
}

// MB on the first record, ME on the last, SR on each whose payload is
// below 256 bytes, whatever form the others take.
TEST(Ndef, MessagesFlagTheirFirstAndLastRecords) {
  Bytes long_message = Hex("910102550078 0203000001 00612F62");
  long_message.insert(long_message.end(), 256, 0x62);
  const Bytes last = Hex("510102550079");
  long_message.insert(long_message.end(), last.begin(), last.end());
  const struct {
    std::vector<NdefRecord> records;
    Bytes message;
  } kCases[] = {
      {{}, {}},
      {{UriRecord("x")}, Hex("D10102550078")},
      {{UriRecord("x"), TextRecord("hi", "en")}, Hex("910102550078 5101055402656E6869")},
      {{UriRecord("x"), MimeRecord("a/b", {0x63}), UriRecord("y")},
       Hex("910102550078 120301612F6263 510102550079")},
      {{UriRecord("x"), MimeRecord("a/b", Bytes(256, 0x62)), UriRecord("y")}, long_message},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.records.size());
    EXPECT_EQ(EncodeNdefMessage(c.records), c.message);
  }
}

// A text record's status byte holds the language code's length in six
// bits: codes of 1 to 63 letters, digits and hyphens are taken, no other.
TEST(Ndef, LanguageCodesATextRecordCanCarry) {
  const std::string longest(63, 'e');
  for (const std::string &lang :
       {std::string("en"), std::string("de-CH"), std::string("x1"), longest}) {
    EXPECT_TRUE(IsLanguageCode(lang)) << lang;
  }
  for (const std::string &lang : {std::string(""), std::string(64, 'e'), std::string("e n"),
                                  std::string("en_GB"), std::string("\xC3\xA9")}) {
    EXPECT_FALSE(IsLanguageCode(lang)) << lang;
  }
  Bytes payload = {0x3F};
  payload.insert(payload.end(), longest.begin(), longest.end());
  payload.push_back('x');
  EXPECT_EQ(TextRecord("x", longest).payload, payload);
}

// The MAD from a card's blocks: the general purpose byte in block 3, byte
// 9, says whether there is one (bit 7) and its version (bits 0..1); v2
// only where it says 2, the card has sector 16 and its blocks are given.
// Sectors past the card's end are never named.
TEST(Mad, DecodedFromTheBlocksOfSectorsZeroAndSixteen) {
  // CRC and info byte, then sector 17 NDEF, 18 to 32 free, 33 NDEF, 34 to
  // 38 free, 39 NDEF.
  const Bytes v2 = Hex("0000 03E1" + std::string(60, '0') + "03E1" + std::string(20, '0') + "03E1");
  ASSERT_EQ(v2.size(), 48u);
  const struct {
    const char *size;
    const char *purpose;
    bool with_v2;
    bool present;
    std::vector<int> ndef;
  } kCases[] = {
      {"4k", "C2", true, true, {1, 4, 17, 33, 39}},
      {"2k", "C2", true, true, {1, 4, 17}},
      {"4k", "C2", false, true, {1, 4}},
      {"1k", "C2", true, true, {1, 4}},
      {"4k", "C1", true, true, {1, 4}},
      {"4k", "80", true, true, {1, 4}},
      {"4k", "42", true, false, {}},
      {"1k", "69", false, false, {}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.size) + " " + c.purpose);
    const Bytes sector0 = Hex(std::string("A1B2C3D4D80804000000000000000000"
                                          "0001 03E1 0000 0000 03E1 0000 0000 0000"
                                          "0000 0000 0000 0000 0000 0000 0000 0000"
                                          "A0A1A2A3A4A5 787788 ") +
                              c.purpose + "FFFFFFFFFFFF");
    ASSERT_EQ(sector0.size(), 64u);
    Geometry geometry;
    ASSERT_TRUE(Geometry::FromName(c.size, &geometry));
    const Mad mad = DecodeMad(sector0.data(), c.with_v2 ? v2.data() : nullptr, geometry);
    EXPECT_EQ(mad.purpose, Hex(c.purpose)[0]);
    EXPECT_EQ(mad.Present(), c.present);
    EXPECT_EQ(mad.SectorsOf(kNdefAid), c.ndef);
    EXPECT_EQ(mad.v1.aids.size(), c.present ? 15u : 0u);
    EXPECT_EQ(mad.v1.publisher_sector, c.present ? 1 : 0);
  }
}

TEST(Mad, AidNamesAndPartsThatHoldNoMoreThanTheirBytes) {
  const struct {
    uint16_t aid;
    const char *name;
  } kNames[] = {{0x0000, "free"},
                {0x0001, "defect"},
                {0x0002, "reserved"},
                {0x0003, "additional directory info"},
                {0x0004, "card holder information"},
                {0x0005, "not applicable"},
                {0x0006, ""},
                {0xE103, "NDEF"},
                {0x03E1, ""}};
  for (const auto &c : kNames) EXPECT_EQ(AidName(c.aid), c.name) << c.aid;
  // Sixteen AIDs for the fifteen places of a v1 part: the last is left out.
  const std::vector<uint16_t> aids(16, 0xE103);
  EXPECT_EQ(EncodeMadPart(aids, 0x01, 32),
            Hex("140103E103E103E103E103E103E103E103E103E103E103E103E103E103E103E1"));
}

// What each code grants, in the words of the dumps and of `acl`: the data
// sheet's two tables, row by row.
TEST(AccessBits, RightsOfEveryCodeInWords) {
  const char *const kData[8] = {
      "read AB; write AB; increment AB; decrement transfer restore AB",  // 000
      "read AB; decrement transfer restore AB",                          // 001
      "read AB",                                                         // 010
      "read B; write B",                                                 // 011
      "read AB; write B",                                                // 100
      "read B",                                                          // 101
      "read AB; write B; increment B; decrement transfer restore AB",    // 110
      "no access",                                                       // 111
  };
  const char *const kTrailer[8] = {
      "write A by A; read ACCESS by A; read/write B by A; the access bits can never be changed",
      "write A by A; read/write ACCESS by A; read/write B by A",
      "read ACCESS by A; read B by A; key A, the access bits and key B can never be changed",
      "write A by B; read ACCESS by AB; write ACCESS by B; write B by B",
      "write A by B; read ACCESS by AB; write B by B; the access bits can never be changed",
      ("read ACCESS by AB; write ACCESS by B; key A and key B can be changed only after new "
       "access bits"),
      "read ACCESS by AB; key A, the access bits and key B can never be changed",
      "read ACCESS by AB; key A, the access bits and key B can never be changed",
  };
  for (int code = 0; code < 8; ++code) {
    EXPECT_EQ(cmifare_tools::DescribeData(code), kData[code]) << code;
    EXPECT_EQ(cmifare_tools::DescribeTrailer(code), kTrailer[code]) << code;
  }
}

TEST(AccessBits, TheFactorySettingIsFF0780) {
  uint8_t bytes[3];
  cmifare_tools::AccessConditions::Transport().Encode(bytes);
  EXPECT_EQ(Bytes(bytes, bytes + 3), Hex("FF0780"));
}

// Where key B can be read it is data: no right granted to it is usable.
TEST(AccessBits, KeyBReadableOnlyWhereTheTrailerCodeShowsIt) {
  const struct {
    const char *bytes;
    bool readable;
  } kCases[] = {{"FF0F00", true},  {"FF00F0", true},  {"0F0F0F", true},  {"0F00FF", false},
                {"F0FF00", false}, {"F0F0F0", false}, {"00FF0F", false}, {"00F0FF", false}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.bytes);
    cmifare_tools::AccessConditions conditions;
    ASSERT_TRUE(cmifare_tools::AccessConditions::Decode(Hex(c.bytes).data(), &conditions));
    EXPECT_EQ(conditions.KeyBIsReadable(), c.readable);
    // Code 000 grants data writes to either key; key B only where it is a key.
    EXPECT_TRUE(conditions.Allows(cmifare_tools::kKeyAOrB, false));
    EXPECT_EQ(conditions.Allows(cmifare_tools::kKeyAOrB, true), !c.readable);
    EXPECT_FALSE(conditions.Allows(cmifare_tools::kOnlyKeyB, false));
    EXPECT_FALSE(conditions.Allows(cmifare_tools::kOnlyKeyA, true));
  }
}

// The card sizes, and where each block lies: sectors 32 to 39 of a 4K card
// have 16 blocks, in access groups of five.
TEST(CardGeometry, SizesSectorsAndBlockGroups) {
  const struct {
    const char *name;
    int size, sectors, blocks;
  } kSizes[] = {
      {"MINI", 320, 5, 20}, {"1k", 1024, 16, 64}, {"2K", 2048, 32, 128}, {"4k", 4096, 40, 256}};
  for (const auto &c : kSizes) {
    SCOPED_TRACE(c.name);
    Geometry by_name, by_size;
    ASSERT_TRUE(Geometry::FromName(c.name, &by_name));
    ASSERT_TRUE(Geometry::FromSize(c.size, &by_size));
    EXPECT_EQ(by_name.size(), c.size);
    EXPECT_EQ(by_size.sectors(), c.sectors);
    EXPECT_EQ(by_size.blocks(), c.blocks);
    EXPECT_TRUE(by_size.HasSector(c.sectors - 1) && !by_size.HasSector(c.sectors));
    EXPECT_TRUE(by_size.HasBlock(c.blocks - 1) && !by_size.HasBlock(c.blocks));
    EXPECT_FALSE(by_size.HasSector(-1) || by_size.HasBlock(-1));
    std::string lower = c.name;
    for (char &letter : lower) letter = static_cast<char>(tolower(letter));
    EXPECT_EQ(by_size.name(), lower);
  }
  Geometry geometry;
  for (const char *name : {"8k", "", "1k "}) EXPECT_FALSE(Geometry::FromName(name, &geometry));
  for (const int size : {0, 16, 1023, 4097}) EXPECT_FALSE(Geometry::FromSize(size, &geometry));

  const struct {
    int block, sector, first, trailer, group;
  } kBlocks[] = {
      {0, 0, 0, 3, 0},        {3, 0, 0, 3, 3},        {4, 1, 4, 7, 0},
      {6, 1, 4, 7, 2},        {127, 31, 124, 127, 3}, {128, 32, 128, 143, 0},
      {132, 32, 128, 143, 0}, {133, 32, 128, 143, 1}, {137, 32, 128, 143, 1},
      {138, 32, 128, 143, 2}, {142, 32, 128, 143, 2}, {143, 32, 128, 143, 3},
      {144, 33, 144, 159, 0}, {255, 39, 240, 255, 3},
  };
  for (const auto &c : kBlocks) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(Geometry::SectorOf(c.block), c.sector);
    EXPECT_EQ(Geometry::FirstBlock(c.sector), c.first);
    EXPECT_EQ(Geometry::TrailerOf(c.sector), c.trailer);
    EXPECT_EQ(Geometry::BlocksInSector(c.sector), c.trailer - c.first + 1);
    EXPECT_EQ(Geometry::GroupOf(c.block), c.group);
    EXPECT_EQ(Geometry::IsTrailer(c.block), c.block == c.trailer);
  }
}

}  // namespace
