// Value blocks, the MAD and NDEF from the shared vector files, which the
// Java tests read too.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "card_data.h"
#include "common/hex.h"
#include "common/mifare.h"

namespace {

using namespace cmifare_cli;
using Bytes = std::vector<uint8_t>;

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
      EXPECT_EQ(EncodeNdefRecord(UriRecord(words[1])), Hex(words[2]));
      continue;
    }
    if (words[0] == "text") {
      EXPECT_EQ(EncodeNdefRecord(TextRecord(words[2], words[1])), Hex(words[3]));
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
    if (records.size() == 1) {
      EXPECT_EQ(EncodeNdefRecord(records[0]), Hex(words[1]));
    }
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

}  // namespace
