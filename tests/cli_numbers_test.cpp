// Numbers on the command line, the card's size found by the commands on a
// block or a sector, value's keys, and working on some sectors: the tool
// against the simulated card.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "support/cli_fixture.h"

namespace {

constexpr char kKey[] = "a:FFFFFFFFFFFF";

std::string Joined(const std::vector<std::string> &words) {
  std::string line;
  for (const std::string &word : words) line += word + " ";
  return line;
}

class CliNumbers : public Cli {
 protected:
  Bytes BlockNow(int block) { return Bytes(CardNow().block(block), CardNow().block(block) + 16); }
  // The numbers after `code` ("FF 34": the sector of each authentication,
  // "FF 36": each block written) in the commands the simulator saw.
  std::set<int> NumbersAfter(const std::string &code) {
    std::set<int> numbers;
    for (const std::string &command : CommandsSeen()) {
      const size_t at = command.find(code + " ");
      if (at != std::string::npos) {
        numbers.insert(std::stoi(command.substr(at + code.size() + 1, 2), nullptr, 16));
      }
    }
    return numbers;
  }
};

// The pattern card's block 10 and block 8, as the pattern makes them.
constexpr char kBlock10[] = "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF";
constexpr char kBlock8[] = "80 81 82 83 84 85 86 87 88 89 8A 8B 8C 8D 8E 8F";

TEST_F(CliNumbers, BlockNumbersAreDecimalOrHexAfter0xNeverOctal) {
  const struct {
    const char *text;
    const char *block;  // the line read prints, or nullptr for a usage error
  } kCases[] = {
      {"10", kBlock10},
      {"010", kBlock10},
      {"0000010", kBlock10},
      {"0x0A", kBlock10},
      {"0XA", kBlock10},
      {"0x0a", kBlock10},
      {"08", kBlock8},
      {"8", kBlock8},
      {"0x", nullptr},
      {"0x1G", nullptr},
      {"1e3", nullptr},
      {"+5", nullptr},
      {" 5", nullptr},
      {"5 ", nullptr},
      {"", nullptr},
      {"x10", nullptr},
      {"0x100", nullptr},
      {"256", nullptr},
      {"99999999999999999999999", nullptr},
      {"0x10000000000000010", nullptr},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    Serve(PatternCard());
    const ToolRun read = Tool({"read", c.text, "-k", kKey});
    if (c.block == nullptr) {
      EXPECT_EQ(read.status, 2) << read.err;
      EXPECT_EQ(read.err.rfind("cmifare: no block \"" + std::string(c.text) + "\"", 0), 0u)
          << read.err;
      EXPECT_TRUE(CommandsSeen().empty());
      continue;
    }
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find(std::string(": ") + c.block + "  |"), std::string::npos) << read.out;
  }
}

TEST_F(CliNumbers, WriteOf010WritesBlockTenAndNoOther) {
  Serve(PatternCard());
  const ToolRun write = Tool({"write", "010", "00112233445566778899AABBCCDDEEFF", "-k", kKey});
  EXPECT_EQ(write.status, 0) << write.err;
  EXPECT_EQ(write.out, "block 10 written and verified\n");
  EXPECT_EQ(BlockNow(10), Hex("00112233445566778899AABBCCDDEEFF"));
  EXPECT_EQ(BlockNow(8), Hex(kBlock8));
}

TEST_F(CliNumbers, EveryOptionThatTakesANumberReadsItTheSameWay) {
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char *out;  // for status 0; the start of the message otherwise
  } kCases[] = {
      {{"value", "5", "--set", "010", "-k", kKey},
       0,
       "block 5: value 10, address 0x05, written and verified\n"},
      {{"value", "5", "--set", "0x10", "--address", "010", "-k", kKey},
       0,
       "block 5: value 16, address 0x0A, written and verified\n"},
      {{"value", "5", "--set", "-0x10", "--address", "0x10", "-k", kKey},
       0,
       "block 5: value -16, address 0x10, written and verified\n"},
      {{"value", "5", "--set", "-010", "-k", kKey},
       0,
       "block 5: value -10, address 0x05, written and verified\n"},
      {{"value", "5", "--set", "+5", "-k", kKey}, 2, "--set takes a whole number, not \"+5\""},
      {{"value", "5", "--set", " 5", "-k", kKey}, 2, "--set takes a whole number, not \" 5\""},
      {{"value", "5", "--set", "1e3", "-k", kKey}, 2, "--set takes a whole number, not \"1e3\""},
      {{"value", "5", "--set", "-", "-k", kKey}, 2, "--set takes a whole number, not \"-\""},
      {{"value", "5", "--set", "--5", "-k", kKey}, 2, "--set takes a whole number, not \"--5\""},
      {{"value", "5", "--add", "-0x3", "-k", kKey}, 2, "--add takes a number of 0 or more, not -3"},
      {{"value", "5", "--sub", "0x", "-k", kKey}, 2, "--sub takes a whole number, not \"0x\""},
      {{"value", "5", "--set", "1", "--address", "0x100", "-k", kKey}, 2, "--address takes a byte"},
      {{"value", "5", "--set", "1", "--address", "0256", "-k", kKey}, 2, "--address takes a byte"},
      {{"--baud", "09600", "seek"}, 0, "card A1 B2 C3 D4\n"},
      {{"--baud", "0x2580", "seek"}, 0, "card A1 B2 C3 D4\n"},
      {{"--baud", "0x", "seek"}, 2, "--baud takes a rate"},
      {{"auth", "010", "a", "FFFFFFFFFFFF"}, 0, "sector 10: key A FFFFFFFFFFFF accepted\n"},
      {{"auth", "0x0F", "a", "FFFFFFFFFFFF"}, 0, "sector 15: key A FFFFFFFFFFFF accepted\n"},
      {{"auth", "+1", "a", "FFFFFFFFFFFF"}, 2, "no sector \"+1\""},
      {{"auth", "40", "a", "FFFFFFFFFFFF"},
       2,
       "no sector \"40\" on any card (0 to 39, or 0x00 to 0x27)"},
      {{"--sectors", "01,0x3-04", "keys"}, 0, nullptr},
      {{"--sector", "01", "read", "-k", kKey}, 0, nullptr},
      {{"--sector", "0x", "read", "-k", kKey}, 2, "--sector takes a sector"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(Joined(c.arguments));
    Serve(PatternCard());
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.out == nullptr) continue;
    if (c.status == 0) {
      EXPECT_EQ(run.out, c.out);
    } else {
      EXPECT_EQ(run.err.rfind("cmifare: " + std::string(c.out), 0), 0u) << run.err;
      EXPECT_TRUE(CommandsSeen().empty());
    }
  }
  // What the sets above wrote, as the card holds it.
  Serve(PatternCard());
  ASSERT_EQ(Tool({"value", "5", "--set", "-0x10", "--address", "0x10", "-k", kKey}).status, 0);
  EXPECT_EQ(BlockNow(5), Hex("F0FFFFFF 0F000000 F0FFFFFF 10EF10EF"));
  Serve(PatternCard());
  const ToolRun sectors = Tool({"--sectors", "01,0x3-04", "keys"});
  EXPECT_NE(sectors.out.find("3 of 3 sectors opened\n"), std::string::npos) << sectors.out;
}

TEST_F(CliNumbers, BlockCommandsPastOneKFindAFourKCardWithoutSize) {
  Card card = Card::FactoryFresh(Size("4k"));
  SetBlock(&card, 150, "64000000 9BFFFFFF 64000000 96699669");  // 100, address 0x96
  SetBlock(&card, 200, "C8C8C8C8C8C8C8C8C8C8C8C8C8C8C8C8");
  const struct {
    std::vector<std::string> arguments;
    const char *out_start;
  } kCases[] = {
      {{"read", "200"}, "block 200: C8 C8 C8 C8 C8 C8 C8 C8 C8 C8 C8 C8 C8 C8 C8 C8  |"},
      {{"read", "0xFF"},
       "block 255 (sector 39 trailer): 00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF  |"},
      {{"value", "150"}, "block 150: value 100, address 0x96\n"},
      {{"value", "150", "--add", "1", "-k", kKey},
       "block 150: value 100 -> 101, address 0x96, written and verified\n"},
      {{"write", "191", "FFFFFFFFFFFFFF078069FFFFFFFFFFFF", "-k", kKey},
       "block 191 written and verified\n"},
      {{"write", "254", "FEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFE", "-k", kKey},
       "block 254 written and verified\n"},
      {{"auth", "39", "a", "FFFFFFFFFFFF"}, "sector 39: key A FFFFFFFFFFFF accepted\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(Joined(c.arguments));
    Serve(card);
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind(c.out_start, 0), 0u) << run.out;
    EXPECT_NE(run.err.find("cmifare: card size 4k (SAK 18, ATQA 02 00 in block 0)\n"),
              std::string::npos)
        << run.err;
    card = CardNow();
  }
  EXPECT_EQ(BlockNow(150), Hex("65000000 9AFFFFFF 65000000 96699669"));
  EXPECT_EQ(BlockNow(254), Hex("FEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFE"));
  // Within the size assumed, nothing is spent on finding it.
  Serve(card);
  const ToolRun near = Tool({"read", "63", "-k", kKey});
  EXPECT_EQ(near.status, 0) << near.err;
  EXPECT_EQ(near.err.find("card size"), std::string::npos) << near.err;
  EXPECT_EQ(NumbersAfter("FF 34"), std::set<int>{15});
}

TEST_F(CliNumbers, ABlockPastTheCardFoundIsRefusedBeforeAnyWrite) {
  const struct {
    const char *size;
    std::vector<std::string> arguments;
    const char *message;
  } kCases[] = {
      {"1k",
       {"write", "64", "00112233445566778899AABBCCDDEEFF", "-k", kKey},
       "no block 64 on a 1k card (SAK 08, ATQA 04 00 in block 0): blocks 0 to 63"},
      {"1k",
       {"value", "65", "--set", "1", "-k", kKey},
       "no block 65 on a 1k card (SAK 08, ATQA 04 00 in block 0): blocks 0 to 63"},
      {"1k", {"read", "64"}, "no block 64 on a 1k card (SAK 08, ATQA 04 00 in block 0)"},
      {"2k", {"read", "128"}, "no block 128 on a 2k card (SAK 19, ATQA 04 00 in block 0)"},
      {"1k",
       {"auth", "16", "a", "FFFFFFFFFFFF"},
       "no sector 16 on a 1k card (SAK 08, ATQA 04 00 in block 0): blocks 0 to 63, sectors 0 to "
       "15"},
      {"1k",
       {"--sector", "16", "read"},
       "no sector 16 on a 1k card (SAK 08, ATQA 04 00 in block 0): blocks 0 to 63"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(Joined(c.arguments));
    Serve(Card::FactoryFresh(Size(c.size)));
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("cmifare: " + std::string(c.message)), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(NumbersAfter("FF 36").empty()) << "a write went out";
  }
  // A line that fails while the size is being found is that failure, not
  // a block the card lacks.
  SimulatorOptions silent;
  for (int number = 2; number < 100; ++number) {
    silent.faults[number] = {Fault{Fault::kNoReply, 0, {}}};
  }
  Serve(Card::FactoryFresh(Size("4k")), silent);
  const ToolRun lost = Tool({"read", "191"});
  EXPECT_EQ(lost.status, 3) << lost.err;
  EXPECT_NE(lost.err.find("no reply from the reader module on "), std::string::npos) << lost.err;
  EXPECT_EQ(lost.err.find("no block"), std::string::npos) << lost.err;

  // With --size, the size given is the card's: no line needed to refuse.
  Serve(Card::FactoryFresh(Size("4k")));
  const ToolRun sized = Tool({"--size", "1k", "read", "64"});
  EXPECT_EQ(sized.status, 2);
  EXPECT_EQ(sized.err.rfind("cmifare: no block \"64\" on a 1k card (0 to 63; --size for another "
                            "card)\n",
                            0),
            0u)
      << sized.err;
  EXPECT_TRUE(CommandsSeen().empty());
}

TEST_F(CliNumbers, ASectorAMiniLacksIsNoBlockOfTheCardNotAKeyRefused) {
  // An assumed 1K: a Mini refuses sector 5 to every key, as a closed
  // sector would; block 0 tells which.
  constexpr char kNoBlock[] =
      " on a mini card (SAK 09, ATQA 04 00 in block 0): blocks 0 to 19, sectors 0 to 4\n";
  const struct {
    std::vector<std::string> arguments;
    const char *what;
  } kCases[] = {
      {{"read", "20"}, "block 20"},
      {{"read", "20", "-k", kKey}, "block 20"},
      {{"--sector", "5", "read"}, "block 20"},
      {{"value", "21"}, "block 21"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(Joined(c.arguments));
    Serve(Card::FactoryFresh(Size("mini")));
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("cmifare: card size mini (SAK 09, ATQA 04 00 in block 0)\ncmifare: no " +
                           std::string(c.what) + kNoBlock),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Within a Mini's sectors, and on a 1K, a refusal is the keys'; the
  // size is sought once for a whole sector.
  Card closed_mini = Card::FactoryFresh(Size("mini"));
  SetBlock(&closed_mini, 19, "0123456789AB FF0780 69 0123456789AB");
  Card closed_1k = PatternCard();
  SetBlock(&closed_1k, 23, "0123456789AB FF0780 69 0123456789AB");
  const struct {
    Card card;
    std::vector<std::string> arguments;
    const char *err;
  } kRefused[] = {
      {closed_mini,
       {"read", "16"},
       "cmifare: block 16: none of the 18 keys tried opens sector 4 for reading (-k a:KEY or -k "
       "b:KEY)\n"},
      {Card::FactoryFresh(Size("mini")),
       {"--size", "1k", "read", "20"},
       "cmifare: block 20: none of the 18 keys tried opens sector 5 for reading (-k a:KEY or -k "
       "b:KEY)\n"},
      {closed_1k,
       {"read", "20", "-k", kKey},
       "cmifare: card size 1k (SAK 08, ATQA 04 00 in block 0)\n"
       "cmifare: block 20 (key A FFFFFFFFFFFF): the card refused the key\n"},
      {closed_1k,
       {"--sector", "5", "read", "-k", kKey},
       "cmifare: card size 1k (SAK 08, ATQA 04 00 in block 0)\n"
       "cmifare: block 20 (key A FFFFFFFFFFFF): the card refused the key\n"
       "cmifare: block 21 (key A FFFFFFFFFFFF): the card refused the key\n"
       "cmifare: block 22 (key A FFFFFFFFFFFF): the card refused the key\n"
       "cmifare: block 23 (key A FFFFFFFFFFFF): the card refused the key\n"},
  };
  for (const auto &c : kRefused) {
    SCOPED_TRACE(Joined(c.arguments));
    Serve(c.card);
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, 1) << run.err;
    std::string messages;  // without the progress lines
    for (const std::string &line : LinesOf(run.err)) {
      if (line.rfind("cmifare: ", 0) == 0) messages += line + "\n";
    }
    EXPECT_EQ(messages, c.err);
  }
}

TEST_F(CliNumbers, AKeyIsNamedADefaultKeyOnlyWhereTheDefaultsWereTried) {
  // D3F7D3F7D3F7 is a default key, and here the dictionary's too.
  Card card = PatternCard();
  SetBlock(&card, 7, "D3F7D3F7D3F7 FF0780 69 FFFFFFFFFFFF");
  SetBlock(&card, 5, "64000000 9BFFFFFF 64000000 05FA05FA");
  const std::string dictionary = Temp("defaults_too.dic");
  WriteFile(dictionary, "D3F7D3F7D3F7\n");
  const struct {
    std::vector<std::string> arguments;
    const char *err;
  } kCases[] = {
      {{"read", "4", "-d", dictionary},
       "cmifare: block 4 read with key A D3F7D3F7D3F7, a default key\n"},
      {{"read", "4", "-d", dictionary, "--no-default"},
       "cmifare: block 4 read with key A D3F7D3F7D3F7, a key of the dictionaries\n"},
      {{"value", "5", "-d", dictionary, "--no-default"},
       "cmifare: block 5 read with key A D3F7D3F7D3F7, a key of the dictionaries\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(Joined(c.arguments));
    Serve(card);
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(CliNumbers, ValueWithoutAKeyTriesTheKeysReadTries) {
  Card card = PatternCard();
  SetBlock(&card, 5, "64000000 9BFFFFFF 64000000 05FA05FA");  // 100, address 0x05
  SetBlock(&card, 7, "D3F7D3F7D3F7 FF0780 69 FFFFFFFFFFFF");  // a default key, not the first
  SetBlock(&card, 9, "64000000 9BFFFFFF 64000000 09F609F6");
  SetBlock(&card, 11, "0123456789AB FF0780 69 0123456789AB");  // only a dictionary's
  const std::string dictionary = Temp("site.dic");
  WriteFile(dictionary, "# the site's key\n0123456789AB\n");
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char *out, *err;
  } kCases[] = {
      {{"value", "5"},
       0,
       "block 5: value 100, address 0x05\n",
       "cmifare: block 5 read with key A D3F7D3F7D3F7, a default key\n"},
      {{"value", "9", "-d", dictionary},
       0,
       "block 9: value 100, address 0x09\n",
       "cmifare: block 9 read with key A 0123456789AB, a key of the dictionaries\n"},
      {{"value", "9"},
       1,
       "",
       "cmifare: block 9: none of the 18 keys tried opens sector 2 for reading (-k a:KEY or -k "
       "b:KEY)\n"},
      {{"value", "5", "--no-default", "-d", dictionary},
       1,
       "",
       "cmifare: block 5: none of the 1 keys tried opens sector 1 for reading (-k a:KEY or -k "
       "b:KEY)\n"},
      {{"value", "5", "-k", "a:FFFFFFFFFFFF"},
       1,
       "",
       "cmifare: block 5 (key A FFFFFFFFFFFF): the card refused the key\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(Joined(c.arguments));
    Serve(card);
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(CliNumbers, SectorListsAreRefusedClearlyBeforeTheCardIsTouched) {
  const struct {
    std::vector<std::string> arguments;
    const char *message;
  } kCases[] = {
      {{"--sectors", "", "keys"}, "--sectors takes sectors like 1,3-5: an empty item in \"\""},
      {{"--sectors", "1,,3", "keys"},
       "--sectors takes sectors like 1,3-5: an empty item in \"1,,3\""},
      {{"--sectors", "1,", "keys"}, "--sectors takes sectors like 1,3-5: an empty item in \"1,\""},
      {{"--sectors", ",1", "keys"}, "--sectors takes sectors like 1,3-5: an empty item in \",1\""},
      {{"--sectors", "5-3", "dump", "x.eml"},
       "--sectors takes sectors like 1,3-5: the range \"5-3\" runs backwards"},
      {{"--sectors", "1-", "keys"},
       "--sectors takes sectors like 1,3-5: \"1-\" is not a sector or a range of sectors, 0 to 39"},
      {{"--sectors", "1-2-3", "keys"},
       "--sectors takes sectors like 1,3-5: \"1-2-3\" is not a sector or a range of sectors, 0 to "
       "39"},
      {{"--sectors", "40", "keys"},
       "--sectors takes sectors like 1,3-5: \"40\" is not a sector or a range of sectors, 0 to 39"},
      {{"--sectors", "0x27", "--size", "1k", "format"},
       "--sectors: no sector 39 on a 1k card (sectors 0 to 15)"},
      {{"--sectors", "3-016", "--size", "1k", "keys"},
       "--sectors: no sector 16 on a 1k card (sectors 0 to 15)"},
      {{"--sectors", "1", "read", "4"}, "--sectors does not go with read"},
      {{"--sector", "1", "dump", "x.eml"}, "--sector does not go with dump"},
      {{"--sector", "1", "read", "4"}, "read takes BLOCK, or --sector SECTOR"},
      {{"--sector", "1", "--size", "1k", "read"}, nullptr},
      {{"--sector", "16", "--size", "1k", "read"},
       "no sector 16 on a 1k card (0 to 15; --size for another card)"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(Joined(c.arguments));
    Serve(PatternCard());
    const ToolRun run = Tool(c.arguments);
    if (c.message == nullptr) {
      EXPECT_EQ(run.status, 0) << run.err;
      continue;
    }
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err.rfind("cmifare: " + std::string(c.message) + "\nusage: cmifare", 0), 0u)
        << run.err;
    EXPECT_TRUE(CommandsSeen().empty()) << "the card was touched";
  }
  // Past the card's end found from block 0: refused before any sector
  // but sector 0 is opened.
  Serve(PatternCard());
  const ToolRun past = Tool({"--sectors", "2,16", "keys"});
  EXPECT_EQ(past.status, 2);
  EXPECT_NE(past.err.find("cmifare: --sectors: no sector 16 on a 1k card (sectors 0 to 15)\n"),
            std::string::npos)
      << past.err;
  EXPECT_EQ(NumbersAfter("FF 34"), std::set<int>{0});
}

TEST_F(CliNumbers, KeysAndDumpOfSomeSectorsVisitOnlyThose) {
  Serve(FieldCard());
  const std::string key_file = Temp("some.dic");
  const ToolRun keys = Tool({"--sectors", "2,5", "keys", "-o", key_file});
  EXPECT_EQ(keys.status, 0) << keys.err;
  EXPECT_EQ(keys.out,
            "sector  key A         key B\n"
            "     2  A0A1A2A3A4A5  B0B1B2B3B4B5\n"
            "     5  D3F7D3F7D3F7  FFFFFFFFFFFF (read)\n"
            "2 of 2 sectors opened\n");
  EXPECT_EQ(NumbersAfter("FF 34"), (std::set<int>{0, 2, 5})) << "sector 0 for the size only";
  EXPECT_EQ(ReadFile(key_file),
            "# cmifare keys: the sectors each key opens (A key A, B key B)\n"
            "A0A1A2A3A4A5  # 2A\nB0B1B2B3B4B5  # 2B\nD3F7D3F7D3F7  # 5A\n");

  // A sector no key opens makes the exit 1 only where it was asked for.
  Card closed = FieldCard();
  SetBlock(&closed, 15, "0123456789AB FF0780 69 0123456789AB");
  Serve(closed);
  EXPECT_EQ(Tool({"--sectors", "1-2", "keys"}).status, 0);
  Serve(closed);
  const ToolRun asked = Tool({"--sectors", "1-3", "keys"});
  EXPECT_EQ(asked.status, 1);
  EXPECT_NE(asked.out.find("2 of 3 sectors opened; no key found for sector 3\n"), std::string::npos)
      << asked.out;

  Serve(FieldCard());
  const std::string eml = Temp("some.eml");
  const ToolRun dump = Tool({"--sectors", "5,2", "dump", eml});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.out, "8 of 64 blocks read into " + eml + " (eml, 1k)\n");
  EXPECT_NE(dump.err.find("cmifare: sectors 0-1, 3-4, 6-15 not in --sectors: marked unread in " +
                          eml + "\n"),
            std::string::npos)
      << dump.err;
  const std::vector<std::string> lines = LinesOf(ReadFile(eml));
  ASSERT_EQ(lines.size(), 64u);
  const std::string unread(32, '-');
  for (int block = 0; block < 64; ++block) {
    const int sector = block / 4;
    if (sector == 2 || sector == 5) continue;
    EXPECT_EQ(lines[block], unread) << "block " << block << ", sector 0 included";
  }
  EXPECT_EQ(lines[8], "808182838485868788898A8B8C8D8E8F");
  EXPECT_EQ(lines[11], "A0A1A2A3A4A578778869B0B1B2B3B4B5");
  EXPECT_EQ(lines[20], "404142434445464748494A4B4C4D4E4F");
  EXPECT_EQ(lines[23], "D3F7D3F7D3F7FF078069FFFFFFFFFFFF");

  // With --size, sector 0 is not even opened.
  Serve(FieldCard());
  const std::string json_path = Temp("some.json");
  const ToolRun sized = Tool({"--size", "1k", "--json", "--sectors", "2", "dump", json_path});
  EXPECT_EQ(sized.status, 0) << sized.err;
  EXPECT_EQ(NumbersAfter("FF 34"), std::set<int>{2});
  const std::vector<json> records = JsonLines(sized.out);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["blocks_read"], 4);
  EXPECT_EQ(records.back()["missing"]["0"], "not in --sectors: not read");
  EXPECT_FALSE(records.back()["missing"].contains("2"));
}

TEST_F(CliNumbers, AFourKDumpOfOneLargeSectorIsAFourKFile) {
  Card card = Card::FactoryFresh(Size("4k"));
  SetBlock(&card, 250, "FAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFA");
  Serve(card);
  const std::string eml = Temp("large.eml");
  const ToolRun dump = Tool({"--sectors", "39", "dump", eml});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.err.find("cmifare: sectors 0-38 not in --sectors: marked unread in " + eml),
            std::string::npos)
      << dump.err;
  EXPECT_EQ(dump.out, "16 of 256 blocks read into " + eml + " (eml, 4k)\n");
  const std::vector<std::string> lines = LinesOf(ReadFile(eml));
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_EQ(lines[239], std::string(32, '-'));
  EXPECT_EQ(lines[240], std::string(32, '0'));
  EXPECT_EQ(lines[250], "FAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFA");
  EXPECT_EQ(lines[255], "FFFFFFFFFFFFFF078069FFFFFFFFFFFF");
  EXPECT_EQ(NumbersAfter("FF 34"), (std::set<int>{0, 39}));
}

TEST_F(CliNumbers, FormatOfSomeSectorsWritesOnlyThose) {
  Serve(PatternCard());
  Tool({"--sectors", "2", "format"});
  const std::set<int> written = NumbersAfter("FF 36");
  EXPECT_FALSE(written.empty());
  for (const int block : written) EXPECT_EQ(block / 4, 2) << "block " << block;
  EXPECT_EQ(BlockNow(8), Bytes(16, 0));
  EXPECT_EQ(BlockNow(4), Hex("404142434445464748494A4B4C4D4E4F"));
  EXPECT_EQ(BlockNow(12), Hex("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF"));
}

TEST_F(CliNumbers, ReadOfASectorShowsEachBlockAndTheTrailerDecoded) {
  Serve(PatternCard());
  const ToolRun read = Tool({"--sector", "1", "read", "-k", kKey});
  EXPECT_EQ(read.status, 0) << read.err;
  const std::vector<std::string> lines = LinesOf(read.out);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "block 4: 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F  |@ABCDEFGHIJKLMNO|");
  EXPECT_EQ(lines[1],
            "block 5: 50 51 52 53 54 55 56 57 58 59 5A 5B 5C 5D 5E 5F  |PQRSTUVWXYZ[\\]^_|");
  EXPECT_EQ(lines[2],
            "block 6: 60 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F  |`abcdefghijklmno|");
  EXPECT_EQ(lines[3],
            "block 7 (sector 1 trailer): 00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF  "
            "|.........i......|");
  EXPECT_EQ(lines[4], "  key A        never reads back");
  EXPECT_EQ(read.out.find("block 8"), std::string::npos);

  // Without -k, the keys each block needs; on a 4K card, a large sector
  // without --size.
  Serve(Card::FactoryFresh(Size("4k")));
  const ToolRun large = Tool({"--json", "--sector", "32", "read"});
  EXPECT_EQ(large.status, 0) << large.err;
  std::vector<int> blocks;
  for (const json &record : JsonLines(large.out)) {
    if (record.contains("block")) blocks.push_back(record["block"]);
  }
  std::vector<int> expected;
  for (int block = 128; block < 144; ++block) expected.push_back(block);
  EXPECT_EQ(blocks, expected);

  // Sector 9 of the field card: key A reads the trailer, key B alone the
  // data. Each block is read with the key that may.
  Serve(FieldCard());
  const ToolRun both = Tool({"--sector", "9", "read"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_NE(both.out.find("block 36: 40 41 42 43"), std::string::npos) << both.out;
  EXPECT_NE(both.out.find("block 39 (sector 9 trailer): "), std::string::npos) << both.out;
  Serve(FieldCard());
  const ToolRun key_a = Tool({"--sector", "9", "read", "-k", "a:4D3A99C351DD"});
  EXPECT_EQ(key_a.status, 1) << key_a.err;
  EXPECT_EQ(key_a.out.rfind("block 39 (sector 9 trailer): ", 0), 0u) << key_a.out;
  EXPECT_NE(key_a.err.find("cmifare: block 36: refused"), std::string::npos) << key_a.err;
}

TEST_F(CliNumbers, WriteOfASectorWritesItsDataBlocksOnly) {
  const std::string data =
      "000102030405060708090A0B0C0D0E0F"
      "101112131415161718191A1B1C1D1E1F"
      "202122232425262728292A2B2C2D2E2F";
  Serve(PatternCard());
  const ToolRun write = Tool({"--sector", "1", "write", data, "-k", kKey});
  EXPECT_EQ(write.status, 0) << write.err;
  EXPECT_EQ(write.out,
            "block 4 written and verified\nblock 5 written and verified\n"
            "block 6 written and verified\n");
  EXPECT_EQ(BlockNow(4), Hex("000102030405060708090A0B0C0D0E0F"));
  EXPECT_EQ(BlockNow(6), Hex("202122232425262728292A2B2C2D2E2F"));
  EXPECT_EQ(BlockNow(7), Hex("FFFFFFFFFFFF FF0780 69 FFFFFFFFFFFF"));
  EXPECT_EQ(BlockNow(8), Hex(kBlock8));

  // Sector 0: blocks 1 and 2; block 0 is never written this way.
  Serve(PatternCard());
  const ToolRun zero = Tool({"--sector", "0", "write", data.substr(0, 64), "-k", kKey});
  EXPECT_EQ(zero.status, 0) << zero.err;
  EXPECT_EQ(zero.out, "block 1 written and verified\nblock 2 written and verified\n");
  EXPECT_EQ(NumbersAfter("FF 36"), (std::set<int>{1, 2}));

  const struct {
    const char *sector;
    std::string hex;
    const char *message;
  } kRefused[] = {
      {"1", data + "FFFFFFFFFFFFFF078069FFFFFFFFFFFF",
       "the data must be 48 bytes as 96 hex digits (blocks 4 to 6)"},
      {"1", data.substr(0, 64), "the data must be 48 bytes as 96 hex digits (blocks 4 to 6)"},
      {"0", data, "the data must be 32 bytes as 64 hex digits (blocks 1 to 2)"},
      {"1", data.substr(0, 95) + "G", "the data must be 48 bytes as 96 hex digits"},
  };
  for (const auto &c : kRefused) {
    SCOPED_TRACE(c.sector + std::string(" ") + c.hex);
    Serve(PatternCard());
    const ToolRun run = Tool({"--sector", c.sector, "write", c.hex, "-k", kKey});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("cmifare: " + std::string(c.message), 0), 0u) << run.err;
    EXPECT_TRUE(CommandsSeen().empty());
  }

  // A 4K card's large sector without --size: 15 blocks.
  std::string large;
  for (int block = 0; block < 15; ++block) large += std::string(32, "0123456789ABCDEF"[block]);
  Serve(Card::FactoryFresh(Size("4k")));
  const ToolRun four_k = Tool({"--sector", "0x21", "write", large, "-k", kKey});
  EXPECT_EQ(four_k.status, 0) << four_k.err;
  EXPECT_EQ(BlockNow(144), Hex(std::string(32, '0')));
  EXPECT_EQ(BlockNow(158), Hex(std::string(32, 'E')));
  EXPECT_EQ(BlockNow(159), Hex("FFFFFFFFFFFF FF0780 69 FFFFFFFFFFFF"));

  // Sector 2 of the field card takes writes from key B only: the first
  // refusal stops the rest, which are named.
  Serve(FieldCard());
  const ToolRun refused = Tool({"--sector", "2", "write", data, "-k", "a:A0A1A2A3A4A5"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("cmifare: block 8: refused"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("cmifare: blocks 9 to 10 not written\n"), std::string::npos)
      << refused.err;
  EXPECT_EQ(BlockNow(8), Hex(kBlock8));

  // Sector 0 the same way: the one block after the refused one is named.
  Card key_b_writes = PatternCard();
  SetBlock(&key_b_writes, 3, "FFFFFFFFFFFF 787788 69 B0B1B2B3B4B5");
  Serve(key_b_writes);
  const ToolRun last_left = Tool({"--sector", "0", "write", data.substr(0, 64), "-k", kKey});
  EXPECT_EQ(last_left.status, 1);
  EXPECT_NE(last_left.err.find("cmifare: block 2 not written\n"), std::string::npos)
      << last_left.err;
}

TEST_F(CliNumbers, AWriteOfASectorThatTheLineEndsExitsThreeNamingWhatItLeft) {
  const std::string data = std::string(32, '4') + std::string(32, '5') + std::string(32, '6');
  const std::vector<std::string> write = {"--sector", "1", "write", data, "-k", kKey};
  Serve(PatternCard());
  ASSERT_EQ(Tool(write).status, 0);
  const std::vector<std::string> commands = CommandsSeen();
  const auto second = std::find_if(commands.begin(), commands.end(), [](const std::string &c) {
    return c.find("FF 36 05") != std::string::npos;
  });
  ASSERT_NE(second, commands.end());
  // From the second block's write on, the module answers nothing.
  SimulatorOptions silent;
  const int from = static_cast<int>(second - commands.begin()) + 1;
  for (int number = from; number < from + 100; ++number) {
    silent.faults[number] = {Fault{Fault::kNoReply, 0, {}}};
  }
  Serve(PatternCard(), silent);
  const ToolRun run = Tool(write);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.out, "block 4 written and verified\n");
  EXPECT_NE(run.err.find("cmifare: block 5: no reply from the reader module on "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("cmifare: block 6 not written\n"), std::string::npos) << run.err;
  EXPECT_EQ(BlockNow(4), Hex(std::string(32, '4')));
  EXPECT_EQ(BlockNow(6), Hex("606162636465666768696A6B6C6D6E6F"));
}

}  // namespace
