// The files users hand the tool, and what it refuses to write.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "formats/dump_file.h"
#include "formats/input_file.h"
#include "formats/keys.h"
#include "formats/output_file.h"
#include "layouts/safety.h"

namespace {

using namespace cmifare_cli;
using Bytes = std::vector<uint8_t>;
using cmifare_tools::Geometry;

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

// `count` distinct keys: key i is 0000000000ii.
std::vector<Key> NumberedKeys(size_t count) {
  std::vector<Key> keys(count, Key{});
  for (size_t i = 0; i < count; ++i) keys[i][5] = static_cast<uint8_t>(i + 1);
  return keys;
}

std::string BytesOf(const std::vector<Key> &keys) {
  std::string bytes;
  for (const Key &key : keys) bytes.append(key.begin(), key.end());
  return bytes;
}

// A binary key file holds 12 bytes a sector, for 1 to 40 sectors: a Mini
// card's of 5 or 7 sectors as well as a 4K card's; any other size is
// refused, naming the file, and adds no key.
TEST(KeyFiles, BinaryKeyFilesOfAnyWholeNumberOfSectors) {
  for (const size_t sectors : {1, 5, 7, 16, 32, 40}) {
    SCOPED_TRACE(sectors);
    const std::vector<Key> written = NumberedKeys(2 * sectors);
    std::vector<Key> keys;
    std::string error;
    int counted = 0;
    ASSERT_TRUE(ParseBinaryKeys(BytesOf(written), "k.bin", &keys, &error, &counted)) << error;
    EXPECT_EQ(keys, written);
    EXPECT_EQ(counted, static_cast<int>(sectors));
  }
  for (const size_t size : {0, 6, 11, 13, 78, 90, 100, 479, 481, 492, 960}) {
    SCOPED_TRACE(size);
    std::vector<Key> keys;
    std::string error;
    EXPECT_FALSE(ParseBinaryKeys(std::string(size, '\x01'), "k.bin", &keys, &error));
    EXPECT_EQ(error, "k.bin: " + std::to_string(size) +
                         " bytes is no binary key file (12 bytes a sector, key A and key B, for 1 "
                         "to 40 sectors: 12 to 480 bytes)");
    EXPECT_TRUE(keys.empty());
  }
  // The same key twice in a file counts once.
  std::vector<Key> keys;
  std::string error;
  ASSERT_TRUE(ParseBinaryKeys(BytesOf({Key{1}, Key{2}, Key{1}, Key{2}}), "k.bin", &keys, &error));
  EXPECT_EQ(keys, (std::vector<Key>{Key{1}, Key{2}}));
}

TEST(KeyFiles, AKeyFileOfAnotherSizeThanTheCardIsWarnedOf) {
  EXPECT_EQ(KeyFileSizeWarning("keys.bin", 7, 16),
            "keys.bin holds keys for 7 sectors; the card has 16: its keys are tried on every "
            "sector, with the others");
  EXPECT_EQ(KeyFileSizeWarning("keys.bin", 40, 5),
            "keys.bin holds keys for 40 sectors; the card has 5: its keys are tried on every "
            "sector, with the others");
  EXPECT_EQ(KeyFileSizeWarning("keys.bin", 16, 16), "");
}

// Keys written as a binary key file read back as the same keys, and a
// place left over holds the last key again, never a key not given.
TEST(KeyFiles, KeysIntoABinaryKeyFile) {
  const struct { size_t keys, bytes; } kCases[] = {{1, 12}, {2, 12}, {3, 24}, {31, 192}, {80, 480}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.keys);
    const std::vector<Key> keys = NumberedKeys(c.keys);
    std::string bytes, error;
    ASSERT_TRUE(FormatBinaryKeys(keys, &bytes, &error)) << error;
    std::vector<Key> padded = keys;
    if (c.keys % 2 == 1) padded.push_back(keys.back());
    EXPECT_EQ(bytes, BytesOf(padded));
    EXPECT_EQ(bytes.size(), c.bytes);
  }
  std::string bytes, error;
  EXPECT_FALSE(FormatBinaryKeys(NumberedKeys(81), &bytes, &error));
  EXPECT_EQ(error,
            "81 keys do not make a binary key file (1 to 80 keys: 2 a sector, 40 sectors "
            "at most)");
  EXPECT_FALSE(FormatBinaryKeys({}, &bytes, &error));
  EXPECT_EQ(FormatDictionary({Key{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, Key{}}),
            "A0A1A2A3A4A5\n000000000000\n");
}

std::string TempFile(const std::string &name, const std::string &contents) {
  const std::string path = testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

std::string ContentsOf(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// A merge keeps every line of the dictionary, comments and lines that are
// no key included, and appends each key found that it lacks, once, in the
// file's own line ends; a key it holds in another case is not added again.
TEST(KeyFiles, MergingFoundKeysIntoADictionary) {
  const Key kMad{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, kNew{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC},
      kOther{0, 0, 0, 0, 0, 1}, kCommented{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
  const struct {
    const char *name, *before, *after;
    size_t added;
  } kCases[] = {
      {"site.dic", "# site keys\na0a1a2a3a4a5  # MAD\nnot a key\n# B0B1B2B3B4B5\n",
       "# site keys\na0a1a2a3a4a5  # MAD\nnot a key\n# B0B1B2B3B4B5\n123456789ABC\n000000000001\n"
       "B0B1B2B3B4B5\n",
       3},
      {"no_end.dic", "A0A1A2A3A4A5", "A0A1A2A3A4A5\n123456789ABC\n000000000001\nB0B1B2B3B4B5\n", 3},
      {"crlf.dic", "A0A1A2A3A4A5\r\n000000000001\r\n",
       "A0A1A2A3A4A5\r\n000000000001\r\n123456789ABC\r\nB0B1B2B3B4B5\r\n", 2},
      {"all.dic", "A0A1A2A3A4A5\n123456789abc\n000000000001\nb0b1b2b3b4b5\n",
       "A0A1A2A3A4A5\n123456789abc\n000000000001\nb0b1b2b3b4b5\n", 0},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = TempFile(c.name, c.before);
    DictionaryMerge merge;
    std::string error;
    ASSERT_TRUE(merge.Open(path, &error)) << error;
    EXPECT_FALSE(merge.is_new());
    size_t added = 99;
    ASSERT_TRUE(merge.Commit({kMad, kNew, kOther, kNew, kCommented}, &added, &error)) << error;
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(ContentsOf(path), c.after);
  }
  const std::string fresh = testing::TempDir() + "fresh.dic";
  unlink(fresh.c_str());
  DictionaryMerge merge;
  std::string error;
  ASSERT_TRUE(merge.Open(fresh, &error)) << error;
  EXPECT_TRUE(merge.is_new());
  size_t added = 0;
  ASSERT_TRUE(merge.Commit({kNew}, &added, &error)) << error;
  EXPECT_EQ(ContentsOf(fresh), "123456789ABC\n");
  DictionaryMerge binary;
  EXPECT_FALSE(binary.Open(TempFile("keys.bin", std::string(12, '\0')), &error));
  EXPECT_EQ(error, testing::TempDir() +
                       "keys.bin: a binary key file; keys are merged into a text dictionary only");
  DictionaryMerge dash;
  EXPECT_FALSE(dash.Open("-", &error));
  EXPECT_EQ(error, "-: keys are merged into a dictionary file, read and written back in place");
  DictionaryMerge nowhere;
  EXPECT_FALSE(nowhere.Open("/nonexistent/site.dic", &error));
  EXPECT_EQ(error, "/nonexistent/site.dic: No such file or directory");
}

// An input that never ends is refused once it is larger than any dump or
// dictionary, not read until memory runs out.
TEST(InputFiles, AnEndlessInputIsRefused) {
  std::string contents, error;
  EXPECT_FALSE(ReadInput("/dev/zero", &contents, &error));
  EXPECT_EQ(error, "/dev/zero: more than 16 MiB, too large to read as a dump or key file");
  const std::string sixteen = TempFile("sixteen", std::string(16 << 20, '\0'));
  EXPECT_TRUE(ReadInput(sixteen, &contents, &error)) << error;
  EXPECT_EQ(contents.size(), 16u << 20);
  // A folder opens, but reads as no file.
  EXPECT_FALSE(ReadInput(testing::TempDir(), &contents, &error));
  EXPECT_EQ(error, testing::TempDir() + ": Is a directory");
  // Another limit is held to the byte, and named.
  const InputLimit kTen = {10, "10 bytes", "ten bytes"};
  EXPECT_TRUE(ReadInput(TempFile("ten", std::string(10, 'x')), &contents, &error, nullptr, kTen));
  EXPECT_EQ(contents, std::string(10, 'x'));
  EXPECT_FALSE(
      ReadInput(TempFile("eleven", std::string(11, 'x')), &contents, &error, nullptr, kTen));
  EXPECT_EQ(error,
            testing::TempDir() + "eleven: more than 10 bytes, too large to read as ten bytes");
  bool missing = false;
  contents = "left from before";
  EXPECT_TRUE(ReadInput(testing::TempDir() + "missing", &contents, &error, &missing));
  EXPECT_TRUE(missing);
  EXPECT_EQ(contents, "");
}

// Standard input, as `-`, is read once, and named in what is said of it;
// standard output, as `-`, gets the file's bytes alone, whatever else is
// printed from then on, the file done or not.
TEST(StandardStreams, DashIsStandardInputOnceAndStandardOutputAlone) {
  const int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO),
            saved_err = dup(STDERR_FILENO);
  const std::string in = TempFile("in.eml", "00112233\n"), out = testing::TempDir() + "out",
                    err = testing::TempDir() + "err";
  const int in_fd = open(in.c_str(), O_RDONLY);
  const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(in_fd, STDIN_FILENO);
  dup2(out_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  CardImage image;
  std::string read_error, again_error, write_error;
  const bool read = ReadDump("-", DumpFormat::kEml, &image, &read_error);
  std::string contents;
  const bool again = ReadInput("-", &contents, &again_error);
  printf("before\n");
  bool committed;
  {
    OutputFile file;
    const bool opened = file.Open("-", &write_error);
    printf("a note while the file is open\n");
    fflush(stdout);
    committed = opened && file.Commit(std::string("\0\1data", 6), &write_error);
    printf("after the file, still open\n");
    fflush(stdout);
  }
  printf("the file closed\n");
  fflush(stdout);
  dup2(saved_in, STDIN_FILENO);
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  for (const int fd : {in_fd, out_fd, err_fd, saved_in, saved_out, saved_err}) close(fd);
  EXPECT_FALSE(read);
  EXPECT_EQ(read_error.substr(0, 36), "standard input:1: expected a block a");
  EXPECT_FALSE(again);
  EXPECT_EQ(again_error, "standard input: already read: - stands for one file of a run only");
  EXPECT_TRUE(committed) << write_error;
  EXPECT_EQ(ContentsOf(out), std::string("before\n\0\1data", 13));
  EXPECT_EQ(ContentsOf(err),
            "a note while the file is open\nafter the file, still open\nthe file closed\n");
  EXPECT_TRUE(IsStandardStream("-"));
  EXPECT_FALSE(IsStandardStream("./-"));
  EXPECT_EQ(InputName("-"), "standard input");
  EXPECT_EQ(InputName("card.eml"), "card.eml");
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
      {DumpFormat::kBin, std::string(1, '\0'),
       "f: 1 byte is no card size (320 (Mini), 1024 (1K), 2048 (2K) or 4096 (4K) bytes)"},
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

// The lines of a whole .mct of `sectors` sectors, every block read, block
// n's first byte n: 5 lines a small sector (line 5s+1 its "+Sector: s").
std::vector<std::string> MctLines(int sectors) {
  std::vector<std::string> lines;
  for (int sector = 0; sector < sectors; ++sector) {
    lines.push_back("+Sector: " + std::to_string(sector));
    for (int n = Geometry::FirstBlock(sector); n <= Geometry::TrailerOf(sector); ++n) {
      char first[3];
      snprintf(first, sizeof first, "%02X", n);
      lines.push_back(first + std::string("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"));
    }
  }
  return lines;
}

std::string Joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += line + "\n";
  return text;
}

constexpr char kDead[] = "*No keys found or dead sector";

// An .mct holds every sector of its card once, in order from 0, each whole
// (its blocks, or the one line that marks it not read): a file cut short,
// a line lost or a sector repeated or misplaced is refused, naming the line,
// since what it lacks would pass for not read. Each case is a 1K file
// changed as `change` does (line n at index n-1).
TEST(DumpFiles, MctDamageIsRefusedNamingTheLine) {
  using Lines = std::vector<std::string>;
  const std::string kNotABlock = "expected a block as 32 hex digits";
  const struct {
    const char *what;
    std::function<void(Lines &)> change;
    std::string error;
  } kCases[] = {
      {"cut short in the last sector", [](Lines &l) { l.pop_back(); },
       "f:79: the file ends where sector 15 has 3 of its 4 blocks"},
      {"cut short after a header", [](Lines &l) { l.resize(76); },
       "f:76: the file ends where sector 15 has 0 of its 4 blocks"},
      {"cut short after whole sectors", [](Lines &l) { l.resize(50); },
       "f: sectors 0 to 9 are no card's (0 to 4 Mini, 15 1K, 31 2K, 39 4K)"},
      {"a block line of sector 0 lost", [](Lines &l) { l.erase(l.begin() + 2); },
       "f:5: sector 0 has 3 of its 4 blocks before the next \"+Sector:\" line"},
      {"a block line lost", [](Lines &l) { l.erase(l.begin() + 7); },
       "f:10: sector 1 has 3 of its 4 blocks before the next \"+Sector:\" line"},
      {"a block line too many", [](Lines &l) { l.insert(l.begin() + 5, l[4]); },
       "f:6: more blocks than sector 0 has"},
      {"a sector repeated",
       [](Lines &l) { l.insert(l.begin() + 10, l.begin() + 5, l.begin() + 10); },
       "f:11: sector 1 is given twice"},
      {"sector 0 again", [](Lines &l) { l[10] = "+Sector: 0"; }, "f:11: sector 0 is given twice"},
      {"a sector left out", [](Lines &l) { l.erase(l.begin() + 5, l.begin() + 10); },
       "f:6: sector 2 where sector 1 comes next: each sector once, in order from 0"},
      {"two sectors swapped", [](Lines &l) { std::swap(l[5], l[10]); },
       "f:6: sector 2 where sector 1 comes next: each sector once, in order from 0"},
      {"no sector 0", [](Lines &l) { l.erase(l.begin(), l.begin() + 5); },
       "f:1: sector 1 where sector 0 comes next: each sector once, in order from 0"},
      {"a header lost", [](Lines &l) { l.erase(l.begin() + 5); },
       "f:6: more blocks than sector 0 has"},
      {"a block before any header", [](Lines &l) { l.erase(l.begin()); },
       "f:1: a block before the first \"+Sector:\" line"},
      {"a sector past the largest card", [](Lines &l) { l[5] = "+Sector: 40"; },
       "f:6: \"+Sector:\" takes a sector number, 0 to 39"},
      {"a sector number of three digits", [](Lines &l) { l[5] = "+Sector: 001"; },
       "f:6: \"+Sector:\" takes a sector number, 0 to 39"},
      {"a negative sector", [](Lines &l) { l[5] = "+Sector: -1"; },
       "f:6: \"+Sector:\" takes a sector number, 0 to 39"},
      {"no sector number", [](Lines &l) { l[5] = "+Sector:"; },
       "f:6: \"+Sector:\" takes a sector number, 0 to 39"},
      {"two sector numbers", [](Lines &l) { l[5] = "+Sector: 1 2"; },
       "f:6: \"+Sector:\" takes a sector number, 0 to 39"},
      {"a short block", [](Lines &l) { l[2] = "00112233"; }, "f:3: " + kNotABlock},
      {"a long block", [](Lines &l) { l[2] += "00"; }, "f:3: " + kNotABlock},
      {"a block not hex", [](Lines &l) { l[2][31] = 'G'; }, "f:3: " + kNotABlock},
      {"some dashes in a data block", [](Lines &l) { l[2].replace(4, 2, "--"); },
       "f:3: " + kNotABlock},
      {"another line of stars", [](Lines &l) { l[2] = "*No keys"; }, "f:3: " + kNotABlock},
      {"key dashes in a data block", [](Lines &l) { l[7].replace(0, 12, 12, '-'); },
       "f:8: block 5 is no sector trailer, so it has no keys to mark"},
      {"the dead line after blocks", [](Lines &l) { l[9] = kDead; },
       "f:10: \"*No keys found or dead sector\" after blocks of sector 1: it stands for a whole "
       "sector"},
      {"a block after the dead line", [](Lines &l) { l[6] = kDead; },
       "f:8: sector 1 is marked not read, so has no blocks"},
      {"nothing", [](Lines &l) { l.clear(); }, "f: no \"+Sector:\" line"},
  };
  for (const auto &c : kCases) {
    Lines lines = MctLines(16);
    c.change(lines);
    CardImage image;
    std::string error;
    EXPECT_FALSE(ParseDump(Joined(lines), DumpFormat::kMct, "f", &image, &error)) << c.what;
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what;
  }
}

// What a whole .mct takes: the card of its sector count, with a sector
// marked not read, dashes for unknown keys, blank lines and trailing
// blanks, and "+Sector:" with or without a space.
TEST(DumpFiles, MctOfEveryCardSize) {
  for (const int sectors : {5, 16, 32, 40}) {
    std::vector<std::string> lines = MctLines(sectors);
    lines[5] = "+Sector:1  ";  // sector 1 has its four blocks after it
    lines[10] = "+Sector: 2";
    lines.erase(lines.begin() + 11, lines.begin() + 15);
    lines.insert(lines.begin() + 11, kDead);
    lines[16].replace(0, 12, 12, '-');  // sector 3's trailer: its key A
    lines.insert(lines.begin() + 3, "");
    SCOPED_TRACE(sectors);
    CardImage image;
    std::string error;
    ASSERT_TRUE(ParseDump(Joined(lines), DumpFormat::kMct, "f", &image, &error)) << error;
    EXPECT_EQ(image.geometry.sectors(), sectors);
    for (int n = 0; n < image.geometry.blocks(); ++n) {
      EXPECT_EQ(image.known[n], Geometry::SectorOf(n) != 2) << n;
      if (image.known[n] && n != 15) {
        EXPECT_EQ(image.block(n)[0], n % 256) << n;
      }
    }
    EXPECT_TRUE(image.unknown_keys[3].a);
    EXPECT_FALSE(image.unknown_keys[3].b || image.unknown_keys[1].a || image.unknown_keys[2].a);
    EXPECT_EQ(image.IncompleteSectors(), (std::vector<int>{2, 3}));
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
  for (const int trailer : {3, 7, 143, 255})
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
  // Block 0 is never written, whatever its code grants.
  const nlohmann::json first = {{"block0", "read AB; never written: the manufacturer block"},
                                {"block1", "read AB"},
                                {"block2", kValue},
                                {"block3", kTrailer},
                                {"UserData", "42"}};
  const nlohmann::json blocked = {{"error", "inconsistent access bits: the sector is blocked"},
                                  {"UserData", "69"}};
  const auto &sectors = document.at("SectorKeys");
  EXPECT_EQ(sectors.at("0").at("AccessConditionsText"), first);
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
    const Bytes block0 = Hex("A1B2C3D4040804000000000000000000");  // a 4-byte UID's
    std::copy(block0.begin(), block0.end(), image.block(0));
    image.uid = Hex("A1B2C3D4");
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
      {15, "FFFFFFFFFFFF CC3C33 69 FFFFFFFFFFFF", false, false,
       "sector 3 trailer: the access bits could never be changed again; block 12 could never be "
       "written again; block 13 could never"},
      {143, "FFFFFFFFFFFF DD2D22 69 FFFFFFFFFFFF", false, false,
       "sector 32 trailer: the access bits could never be changed again; blocks 133 to 137 could "
       "never be written again"},
      // Blocks closed by access bits that key B (code 011) or key A (001)
      // may change again.
      {15, "FFFFFFFFFFFF 0870FF 69 FFFFFFFFFFFF", false, false, ""},
      {19, "FFFFFFFFFFFF 6F0789 69 B0B1B2B3B4B5", false, false, ""},
      {143, "FFFFFFFFFFFF DD25A2 69 FFFFFFFFFFFF", false, false, ""},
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
    const std::string refusal = WriteRefusal(c.block, Hex(c.data).data(), rules, 4);
    EXPECT_EQ(refusal.substr(0, strlen(c.refusal)), c.refusal);
    EXPECT_EQ(refusal.empty(), strlen(c.refusal) == 0) << refusal;
  }
}

// Block 0 as the card's UID lays it out: a 4-byte UID and its check byte,
// or a 7-byte UID, its SAK and an ATQA that says double size; before a
// seek has told the UID's length, either.
TEST(Safety, BlockZeroInTheLayoutOfTheCardsUid) {
  const char *const kFourByte = "A1B2C3D4 04 08 0400 0000000000000000";
  const char *const kSevenByte = "04A1B2C3E4E5F6 08 4400 00000000000000";
  const char *const kSevenByteAtqaOfFour = "04A1B2C3E4E5F6 08 0400 00000000000000";
  // Byte 4 of this 7-byte UID happens to be the XOR of bytes 0 to 3.
  const char *const kSevenByteLikeFour = "04A1B2C3D4E5F6 08 4400 00000000000000";
  const struct {
    const char *data;
    size_t uid_length;
    const char *refusal;  // start of it; empty: may be written
  } kCases[] = {
      {kFourByte, 4, ""},
      {kFourByte, 0, ""},
      {kFourByte, 7, "block 0: the card's UID is 7 bytes, and byte 8 is no ATQA"},
      {kSevenByte, 7, ""},
      {kSevenByte, 0, ""},
      {kSevenByte, 4, "block 0: byte 4 is not the check byte"},
      {kSevenByteAtqaOfFour, 7, "block 0: the card's UID is 7 bytes"},
      {kSevenByteAtqaOfFour, 0, "block 0: byte 4 is not the check byte"},
      {kSevenByteLikeFour, 7, ""},
      {"04A1B2C3E4E5F6 08 8400 00000000000000", 7, "block 0: the card's UID is 7 bytes"},
      {"04A1B2C3E4E5F6 08 C400 00000000000000", 0, "block 0: byte 4 is not the check byte"},
  };
  WriteRules rules;
  rules.force = true;
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.data) + ", UID of " + std::to_string(c.uid_length));
    const std::string refusal = WriteRefusal(0, Hex(c.data).data(), rules, c.uid_length);
    EXPECT_EQ(refusal.substr(0, strlen(c.refusal)), c.refusal);
    EXPECT_EQ(refusal.empty(), strlen(c.refusal) == 0) << refusal;
  }
}

}  // namespace
