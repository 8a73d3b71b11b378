// What cards carry, through the command-line tool against the simulator:
// value blocks, the MAD, NDEF, formatting; and the commands that need no
// reader, on files.
#include <gtest/gtest.h>

#include "support/cli_fixture.h"

namespace {

class CliCards : public Cli {
 protected:
  // Whether any command the simulator saw was a write.
  bool AnyWrite() {
    for (const std::string &command : CommandsSeen()) {
      if (command.find("FF 36") != std::string::npos) return true;
    }
    return false;
  }
  Bytes BlockNow(int block) { return Bytes(CardNow().block(block), CardNow().block(block) + 16); }
};

// Sector 1 as it came; sector 2 with key B B0B1.. and access bits 08 77 8F:
// data blocks read, decrement, transfer and restore with either key, write
// and increment with key B only (code 110); block 9 holds the value 100.
Card ValueCard() {
  Card card = PatternCard();
  SetBlock(&card, 11, "FFFFFFFFFFFF 08778F 69 B0B1B2B3B4B5");
  SetBlock(&card, 9, "64000000 9BFFFFFF 64000000 09F609F6");
  return card;
}

TEST_F(CliCards, ValueBlocksSetAddAndSubtractWithinTheirRange) {
  Serve(ValueCard());
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char *out;
    const char *block5;  // afterwards
  } kCases[] = {
      {{"value", "5", "--set", "1234567", "--address", "0x11", "-k", "a:FFFFFFFFFFFF"},
       0,
       "block 5: value 1234567, address 0x11, written and verified\n",
       "87D612007829EDFF87D6120011EE11EE"},
      {{"value", "5"},
       0,
       "block 5: value 1234567, address 0x11\n",
       "87D612007829EDFF87D6120011EE11EE"},
      {{"value", "5", "--add", "100", "-k", "a:FFFFFFFFFFFF"},
       0,
       "block 5: value 1234567 -> 1234667, address 0x11, written and verified\n",
       "EBD612001429EDFFEBD6120011EE11EE"},
      {{"value", "5", "--sub", "1234668", "-k", "a:FFFFFFFFFFFF"},
       0,
       "block 5: value 1234667 -> -1, address 0x11, written and verified\n",
       "FFFFFFFF00000000FFFFFFFF11EE11EE"},
      {{"value", "5", "--set", "2147483647", "-k", "a:FFFFFFFFFFFF"},
       0,
       "block 5: value -1 -> 2147483647, address 0x05, written and verified\n",
       "FFFFFF7F00000080FFFFFF7F05FA05FA"},
      {{"value", "5", "--add", "1", "-k", "a:FFFFFFFFFFFF"},
       1,
       "",
       "FFFFFF7F00000080FFFFFF7F05FA05FA"},
      {{"value", "4", "--add", "1", "-k", "a:FFFFFFFFFFFF"},
       1,
       "",
       "FFFFFF7F00000080FFFFFF7F05FA05FA"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1] + " " +
                 (c.arguments.size() > 2 ? c.arguments[2] : ""));
    Serve(CardNow());
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(BlockNow(5), Hex(c.block5));
  }
  Serve(CardNow());
  const ToolRun overflow = Tool({"value", "5", "--add", "1", "-k", "a:FFFFFFFFFFFF"});
  EXPECT_EQ(overflow.err,
            "cmifare: block 5: 2147483648 leaves the signed 32-bit range of a value block: "
            "nothing written\n");
  EXPECT_FALSE(AnyWrite());
  Serve(CardNow());
  const std::vector<json> value = JsonLines(Tool({"--json", "value", "5"}).out);
  ASSERT_EQ(value.size(), 1u);
  EXPECT_EQ(value[0], json::parse(R"({"command": "value", "block": 5, "value": 2147483647,
                                      "address": "05"})"));
  Serve(CardNow());
  const ToolRun pattern = Tool({"value", "4"});
  EXPECT_EQ(pattern.status, 1);
  EXPECT_NE(pattern.err.find("block 4: not a value block: bytes 4..7 are not the inverse of bytes "
                             "0..3"),
            std::string::npos)
      << pattern.err;
}

TEST_F(CliCards, AValueChangeTheKeyMayNotWriteIsRefusedBeforeAnyWrite) {
  Serve(ValueCard());
  const ToolRun refused = Tool({"value", "9", "--sub", "1", "-k", "a:FFFFFFFFFFFF"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "cmifare: not written: block 9 (code 110): key A may decrement, not write; the reader "
            "module has no value commands\n");
  EXPECT_FALSE(AnyWrite());
  Serve(ValueCard());
  const ToolRun allowed = Tool({"value", "9", "--sub", "1", "-k", "b:B0B1B2B3B4B5"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(BlockNow(9), Hex("63000000 9CFFFFFF 63000000 09F609F6"));
}

TEST_F(CliCards, NdefFormatWriteAndReadOnOneKAndFourK) {
  const struct {
    const char *size;
    const char *purpose;
    const char *summary;  // block 0 is no part of the layout
  } kCases[] = {{"1k", "C1", "\n19 of 19 blocks written and verified\n"},
                {"4k", "C2", "\n46 of 46 blocks written and verified\n"}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.size);
    Serve(Card::FactoryFresh(Size(c.size)));
    const ToolRun format = Tool({"ndef", "format"});
    ASSERT_EQ(format.status, 0) << format.err;
    EXPECT_EQ(format.out.substr(format.out.size() - strlen(c.summary)), c.summary);
    EXPECT_EQ(BlockNow(3), Hex(std::string("A0A1A2A3A4A5 787788 ") + c.purpose + " FFFFFFFFFFFF"));
    EXPECT_EQ(BlockNow(7), Hex("D3F7D3F7D3F7 7F0788 40 FFFFFFFFFFFF"));
    EXPECT_EQ(BlockNow(4), Hex("0300FE00000000000000000000000000"));
    const Card fresh = Card::FactoryFresh(Size(c.size));
    EXPECT_EQ(BlockNow(0), Bytes(fresh.block(0), fresh.block(0) + 16)) << "block 0 untouched";
    Serve(CardNow());
    const ToolRun mad = Tool({"mad"});
    EXPECT_EQ(mad.status, 0) << mad.err;
    EXPECT_EQ(mad.out.rfind(
                  "MAD v1: CRC 14 holds, card publisher sector 1\n  sector  1  E103  NDEF\n", 0),
              0u)
        << mad.out;
    EXPECT_EQ(mad.out.find("MAD v2") != std::string::npos, std::string(c.size) == "4k") << mad.out;

    Serve(CardNow());
    EXPECT_EQ(Tool({"ndef", "read"}).out.find(": empty\n") != std::string::npos, true);
    Serve(CardNow());
    ASSERT_EQ(Tool({"ndef", "write", "--uri", "https://example.com"}).status, 0);
    EXPECT_EQ(BlockNow(4), Hex("0310D1010C55046578616D706C652E63"));
    EXPECT_EQ(BlockNow(5), Hex("6F6DFE00000000000000000000000000"));
    Serve(CardNow());
    const ToolRun read = Tool({"ndef", "read", "-o", Temp("message.ndef")});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("  record 1: URI https://example.com\n"), std::string::npos)
        << read.out;
    EXPECT_EQ(ReadFile(Temp("message.ndef")), std::string("\xD1\x01\x0C\x55\x04") + "example.com");
    Serve(CardNow());
    const std::vector<json> records = JsonLines(Tool({"--json", "ndef", "read"}).out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["command"], "ndef");
    EXPECT_EQ(records[0]["records"], json::parse(R"([{"kind": "uri", "tnf": 1, "type": "U",
        "size": 12, "uri": "https://example.com", "description": "URI https://example.com"}])"));

    // A text across three sectors, read back over their trailers.
    const std::string text(100, 't');
    Serve(CardNow());
    ASSERT_EQ(Tool({"ndef", "write", "--text", text, "--lang", "de"}).status, 0);
    Serve(CardNow());
    const ToolRun across = Tool({"ndef", "read"});
    EXPECT_NE(across.out.find("  record 1: text (de): " + text + "\n"), std::string::npos)
        << across.out;
    EXPECT_EQ(BlockNow(7), Hex("D3F7D3F7D3F7 7F0788 40 FFFFFFFFFFFF")) << "a trailer between";

    // The message read before, from its file, written over the text.
    Serve(CardNow());
    ASSERT_EQ(Tool({"ndef", "write", "--file", Temp("message.ndef")}).status, 0);
    EXPECT_EQ(BlockNow(4), Hex("0310D1010C55046578616D706C652E63"));
  }
}

TEST_F(CliCards, NdefMessageThatDoesNotFitIsRefusedBeforeAnyWrite) {
  Serve(Card::FactoryFresh());
  ASSERT_EQ(Tool({"--quiet", "ndef", "format"}).status, 0);
  Serve(CardNow());
  const ToolRun run = Tool({"ndef", "write", "--text", std::string(800, 'x')});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(
      run.err.find("the message of 810 bytes does not fit: the NDEF sectors (sectors 1, 2, "
                   "3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15) hold 720 bytes, a message of "
                   "at most 716: nothing written"),
      std::string::npos)
      << run.err;
  EXPECT_FALSE(AnyWrite());
}

// The MAD of a card laid out by ndef format, both parts on 2K and 4K: every
// sector the card has, in text and in one JSON record; a message longer
// than sectors 1 to 15 hold goes on in sector 17, past the MAD's own.
TEST_F(CliCards, MadListsBothPartsAndNdefGoesOnPastSectorSixteen) {
  const struct {
    const char *size;
    int sectors;
    const char *crc, *block64;  // of the second part
  } kCases[] = {{"2k", 32, "8F", "8F0003E103E103E103E103E103E103E1"},
                {"4k", 40, "9E", "9E0003E103E103E103E103E103E103E1"}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.size);
    Serve(Card::FactoryFresh(Size(c.size)));
    ASSERT_EQ(Tool({"--quiet", "ndef", "format"}).status, 0);
    std::string listing = "MAD v1: CRC 14 holds, card publisher sector 1\n";
    json v1 = json::object(), v2 = json::object();
    for (int sector = 1; sector < c.sectors; ++sector) {
      char line[48];
      snprintf(line, sizeof line, "  sector %2d  E103  NDEF\n", sector);
      if (sector == 16) {
        listing += "MAD v2: CRC " + std::string(c.crc) + " holds, card publisher sector 0\n";
        continue;
      }
      listing += line;
      (sector < 16 ? v1 : v2)[std::to_string(sector)] = "E103";
    }
    Serve(CardNow());
    const ToolRun mad = Tool({"mad"});
    EXPECT_EQ(mad.status, 0) << mad.err;
    EXPECT_EQ(mad.out, listing);
    Serve(CardNow());
    const std::vector<json> records = JsonLines(Tool({"--json", "mad"}).out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(
        records[0],
        json({{"command", "mad"},
              {"version", 2},
              {"MAD v1",
               {{"crc", "14"}, {"crc_holds", true}, {"publisher_sector", 1}, {"sectors", v1}}},
              {"MAD v2",
               {{"crc", c.crc}, {"crc_holds", true}, {"publisher_sector", 0}, {"sectors", v2}}}}));

    const std::string text(800, 'x');
    Serve(CardNow());
    ASSERT_EQ(Tool({"ndef", "write", "--text", text}).status, 0);
    // The TLV's 815 bytes: 720 in sectors 1 to 15, 95 in sectors 17 and
    // 18; sector 16 as ndef format left it.
    EXPECT_EQ(BlockNow(4), Hex("03FF032AC101000003235402656E7878"));
    EXPECT_EQ(BlockNow(62), Hex("78787878787878787878787878787878"));
    EXPECT_EQ(BlockNow(64), Hex(c.block64));
    EXPECT_EQ(BlockNow(67), Hex("A0A1A2A3A4A5 787788 C2 FFFFFFFFFFFF"));
    EXPECT_EQ(BlockNow(68), Hex("78787878787878787878787878787878"));
    EXPECT_EQ(BlockNow(74), Hex("7878787878787878787878787878FE00"));
    Serve(CardNow());
    const ToolRun read = Tool({"ndef", "read"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("NDEF message of 810 bytes in sectors 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, "
                            "11, 12, 13, 14, 15, 17, 18\n"),
              std::string::npos)
        << read.out;
    EXPECT_NE(read.out.find("  record 1: text (en): " + text + "\n"), std::string::npos);
  }
}

// A MAD that cannot be read whole is said: a sector 0 whose blocks key A
// may not read, a second part whose CRC fails, a sector 16 the MAD key
// does not open.
TEST_F(CliCards, MadThatCannotBeReadWholeIsSaid) {
  Card key_b_only = Card::FactoryFresh();
  SetBlock(&key_b_only, 3, "A0A1A2A3A4A5 0F00FF C1 FFFFFFFFFFFF");
  Serve(key_b_only);
  const ToolRun refused = Tool({"mad"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("cmifare: sector 0: refused by the card (", 0), 0u) << refused.err;
  Serve(Card::FactoryFresh(Size("4k")));
  ASSERT_EQ(Tool({"--quiet", "ndef", "format"}).status, 0);
  const Card formatted = CardNow();
  Card broken = formatted;
  broken.block(64)[0] ^= 1;
  Serve(broken);
  const ToolRun crc = Tool({"mad"});
  EXPECT_EQ(crc.status, 1);
  EXPECT_EQ(crc.err, "cmifare: MAD v2: the CRC fails (stored 9F)\n");
  EXPECT_NE(crc.out.find("MAD v2: CRC 9F fails, card publisher sector 0\n"), std::string::npos);
  // A block 0 that names no card type: --size tells whether there is a
  // sector 16.
  Card unnamed = formatted;
  unnamed.block(0)[5] = 0x00;
  Serve(unnamed);
  EXPECT_EQ(Tool({"mad"}).out.find("MAD v2"), std::string::npos);
  Serve(unnamed);
  EXPECT_NE(Tool({"mad", "--size", "4k"}).out.find("MAD v2: CRC 9E holds"), std::string::npos);
  Card closed = formatted;
  SetBlock(&closed, 67, "5A5A5A5A5A5A 787788 C2 FFFFFFFFFFFF");
  Serve(closed);
  const ToolRun locked = Tool({"mad"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err,
            "cmifare: MAD v2: sector 16 opens with none of the 2 keys A tried (A0A1A2A3A4A5 and "
            "FFFFFFFFFFFF): -k KEY or -d DICT adds others\n");
}

// What ndef write cannot take is said before the card is touched; a
// message read that cannot be saved is said too, with exit 2.
TEST_F(CliCards, NdefNamesTheMessageItCannotTakeOrSave) {
  Serve(Card::FactoryFresh());
  ASSERT_EQ(Tool({"--quiet", "ndef", "format"}).status, 0);
  const Card formatted = CardNow();
  WriteFile(Temp("empty.ndef"), "");
  WriteFile(Temp("cut.ndef"), std::string("\xD1\x01\x20\x55\x04", 5));
  const struct {
    std::vector<std::string> arguments;
    std::string err;
  } kCases[] = {
      {{"ndef", "write"},
       "cmifare: ndef write takes --uri URI, --text TEXT and --mime TYPE --file FILE, each as "
       "often as wanted, or --file FILE alone\n"},
      {{"ndef", "write", "--uri", "https://example.com", "--file", Temp("cut.ndef")},
       "cmifare: --file FILE is a whole message alone, or the payload of the --mime before it\n"},
      {{"ndef", "write", "--file", Temp("missing.ndef")},
       "cmifare: cannot read the message " + Temp("missing.ndef") +
           ": No such file or directory\n"},
      {{"ndef", "write", "--file", Temp("empty.ndef")},
       "cmifare: " + Temp("empty.ndef") + ": not an NDEF message (empty)\n"},
      {{"ndef", "write", "--file", Temp("cut.ndef")},
       "cmifare: " + Temp("cut.ndef") +
           ": not an NDEF message (record 1: the record runs past the message)\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.arguments.back());
    Serve(formatted);
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
    EXPECT_TRUE(CommandsSeen().empty());
  }
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full to fill";
  Serve(formatted);
  ASSERT_EQ(Tool({"ndef", "write", "--uri", "https://example.com"}).status, 0);
  Serve(CardNow());
  const ToolRun full = Tool({"ndef", "read", "-o", "/dev/full"});
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.err, "cmifare: cannot write the message /dev/full: No space left on device\n");
}

// Sector 1 the only NDEF sector of the MAD: 48 bytes for the TLV.
Card OneNdefSectorCard() {
  Card card = Card::FactoryFresh();
  SetBlock(&card, 1, "C00103E1000000000000000000000000");
  SetBlock(&card, 3, "A0A1A2A3A4A5 787788 C1 FFFFFFFFFFFF");
  SetBlock(&card, 7, "D3F7D3F7D3F7 7F0788 40 FFFFFFFFFFFF");
  return card;
}

// A message may fill its sectors to the last byte, the terminator left out;
// one byte more is refused before anything is written. Texts in English:
// 7 bytes of record and 2 or 4 of TLV around them below 255 bytes, 10 and
// 4 from 255 on.
TEST_F(CliCards, NdefMessageThatExactlyFillsItsSectorsIsWrittenAndOneMoreIsNot) {
  Card formatted = Card::FactoryFresh();
  Serve(formatted);
  ASSERT_EQ(Tool({"--quiet", "ndef", "format"}).status, 0);
  formatted = CardNow();
  Serve(Card::FactoryFresh(Size("4k")));
  ASSERT_EQ(Tool({"--quiet", "ndef", "format"}).status, 0);
  const Card formatted_4k = CardNow();
  const struct {
    const Card card;
    size_t text;
    int status;
    const char *first, *last;  // the first and the last data block afterwards
    int last_block;
  } kCases[] = {
      {OneNdefSectorCard(), 38, 0, "032DD101295402656E74747474747474",
       "747474747474747474747474747474FE", 6},
      {OneNdefSectorCard(), 39, 0, "032ED1012A5402656E74747474747474",
       "74747474747474747474747474747474", 6},
      {OneNdefSectorCard(), 40, 1, "00000000000000000000000000000000",
       "00000000000000000000000000000000", 6},
      {formatted, 706, 0, "03FF02CCC101000002C55402656E7474", "74747474747474747474747474747474",
       62},
      {formatted, 707, 1, "0300FE00000000000000000000000000", "00000000000000000000000000000000",
       62},
      {formatted_4k, 3346, 0, "03FF0D1CC10100000D155402656E7474",
       "74747474747474747474747474747474", 254},
      {formatted_4k, 3347, 1, "0300FE00000000000000000000000000",
       "00000000000000000000000000000000", 254},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.text);
    Serve(c.card);
    const std::string text(c.text, 't');
    const ToolRun write = Tool({"ndef", "write", "--text", text});
    EXPECT_EQ(write.status, c.status) << write.err;
    EXPECT_EQ(BlockNow(4), Hex(c.first));
    EXPECT_EQ(BlockNow(c.last_block), Hex(c.last));
    if (c.status != 0) {
      EXPECT_FALSE(AnyWrite());
      continue;
    }
    Serve(CardNow());
    const ToolRun read = Tool({"ndef", "read"});
    EXPECT_NE(read.out.find("  record 1: text (en): " + text + "\n"), std::string::npos)
        << read.out;
  }
  Serve(OneNdefSectorCard());
  EXPECT_EQ(Tool({"ndef", "write", "--text", std::string(40, 't')}).err,
            "cmifare: the message of 47 bytes does not fit: the NDEF sectors (sector 1) hold 48 "
            "bytes, a message of at most 46: nothing written\n");
  Serve(formatted);
  EXPECT_NE(Tool({"ndef", "write", "--text", std::string(707, 't')})
                .err.find("the message of 717 bytes does not fit: the NDEF sectors (sectors 1, 2, "
                          "3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15) hold 720 bytes, a message "
                          "of at most 716: nothing written\n"),
            std::string::npos);
  Serve(formatted_4k);
  EXPECT_NE(
      Tool({"ndef", "write", "--text", std::string(3347, 't')})
          .err.find("the message of 3357 bytes does not fit: the NDEF sectors (sectors 1, 2, "
                    "3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 22, 23, "
                    "24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39) hold "
                    "3360 bytes, a message of at most 3356: nothing written\n"),
      std::string::npos);
}

// Why ndef read finds no message, each said with exit 1; a file it could
// not write is said before the card is touched.
TEST_F(CliCards, NdefReadSaysWhyThereIsNoMessage) {
  Serve(Card::FactoryFresh());
  ASSERT_EQ(Tool({"--quiet", "ndef", "format"}).status, 0);
  const Card formatted = CardNow();
  Card read_with_b = formatted;  // code 011: data read and written with key B only
  SetBlock(&read_with_b, 7, "D3F7D3F7D3F7 0F00FF 40 FFFFFFFFFFFF");
  Card no_ndef = formatted;
  SetBlock(&no_ndef, 1, "D5010000000000000000000000000000");  // every sector free
  SetBlock(&no_ndef, 2, "00000000000000000000000000000000");
  Card no_message = formatted;
  SetBlock(&no_message, 4, "00000000000000000000000000000000");
  const struct {
    const Card card;
    const char *err;
  } kCases[] = {
      {Card::FactoryFresh(),
       "cmifare: no MAD: the general purpose byte of sector 0 is 69, whose MAD bit (80) is "
       "clear\n"},
      {no_ndef, "cmifare: no NDEF sectors: the MAD names none with AID E103\n"},
      {no_message, "cmifare: no NDEF message to read: no NDEF message TLV\n"},
      {read_with_b,
       "cmifare: sector 1: refused by the card (the access bits forbid it, result byte 6)\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.err);
    Serve(c.card);
    const ToolRun run = Tool({"ndef", "read"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  Serve(formatted);
  const std::string nowhere = Temp("no/such/folder/message.ndef");
  const ToolRun unwritable = Tool({"ndef", "read", "-o", nowhere});
  EXPECT_EQ(unwritable.status, 2);
  EXPECT_EQ(unwritable.err,
            "cmifare: cannot write the message " + nowhere + ": No such file or directory\n");
  EXPECT_TRUE(CommandsSeen().empty());
  Card written_with_b = formatted;  // code 100: data written with key B only
  SetBlock(&written_with_b, 7, "D3F7D3F7D3F7 787788 40 FFFFFFFFFFFF");
  Serve(written_with_b);
  const ToolRun refused = Tool({"ndef", "write", "--uri", "https://example.com"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("cmifare: block 4: refused", 0), 0u) << refused.err;
  EXPECT_EQ(BlockNow(4), Hex("0300FE00000000000000000000000000"));
  const ToolRun bare = Tool({"ndef"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err.rfind("cmifare: ndef takes read, write or format\n", 0), 0u) << bare.err;
  Serve(formatted);
  const std::vector<json> written =
      JsonLines(Tool({"--json", "ndef", "write", "--uri", "https://example.com"}).out);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], json::parse(R"({"command": "ndef", "sectors": [1], "blocks": [4, 5],
      "bytes": 16, "verified": true})"));
}

TEST_F(CliCards, NoMadIsSaidWithItsReason) {
  Serve(Card::FactoryFresh());
  const ToolRun locked = Tool({"mad"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err,
            "cmifare: no MAD: the general purpose byte of sector 0 is 69, whose MAD bit (80) is "
            "clear\n");
  Serve(Card::FactoryFresh());
  const ToolRun none = Tool({"mad", "-k", "FFFFFFFFFFFF"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "cmifare: no MAD: the general purpose byte of sector 0 is 69, whose MAD bit (80) is "
            "clear\n");
  Card broken = Card::FactoryFresh();
  SetBlock(&broken, 1, "150103E103E103E103E103E103E103E1");
  SetBlock(&broken, 2, "03E103E103E103E103E103E103E103E1");
  SetBlock(&broken, 3, "A0A1A2A3A4A5 787788 C1 FFFFFFFFFFFF");
  Serve(broken);
  const ToolRun crc = Tool({"mad"});
  EXPECT_EQ(crc.status, 1);
  EXPECT_EQ(crc.err, "cmifare: MAD v1: the CRC fails (stored 15)\n");
}

TEST_F(CliCards, FormatBringsACardOfMixedKeysBackToFactoryState) {
  const std::string dictionary = Temp("format.dic");
  WriteFile(dictionary, "A0A1A2A3A4A5\nB0B1B2B3B4B5\nD3F7D3F7D3F7\n4D3A99C351DD\n1A982C7E459A\n");
  Card card = FieldCard();
  SetBlock(&card, 31, "5A5A5A5A5A5A FF0780 69 5A5A5A5A5A5A");  // no key opens sector 7
  Serve(card);
  const ToolRun dry = Tool({"--quiet", "format", "-d", dictionary, "--dry-run"});
  EXPECT_EQ(dry.status, 1) << "sector 7 would be left";
  EXPECT_FALSE(AnyWrite());
  Serve(card);
  const ToolRun run = Tool({"--quiet", "format", "-d", dictionary});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("; 4 left as they were; no key found: sector 7\n"), std::string::npos)
      << run.out;
  const Card fresh = Card::FactoryFresh();
  const Card &now = CardNow();
  for (int block = 0; block < 64; ++block) {
    if (Geometry::SectorOf(block) == 7) continue;
    EXPECT_EQ(Bytes(now.block(block), now.block(block) + 16),
              Bytes(fresh.block(block), fresh.block(block) + 16))
        << block;
  }
  EXPECT_EQ(Bytes(now.block(31), now.block(31) + 16), Hex("5A5A5A5A5A5A FF0780 69 5A5A5A5A5A5A"));
}

TEST_F(CliCards, AclViewAndDiffNeedNoReader) {
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char *out;
  } kCases[] = {
      {{"acl", "FF0780"},
       0,
       "access bits FF 07 80 (group 0..2: block 0..2 of a small sector, blocks 0-4, 5-9, 10-14 "
       "of a large one)\n"
       "  group 0   000  read AB; write AB; increment AB; decrement transfer restore AB\n"
       "  group 1   000  read AB; write AB; increment AB; decrement transfer restore AB\n"
       "  group 2   000  read AB; write AB; increment AB; decrement transfer restore AB\n"
       "  trailer   001  write A by A; read/write ACCESS by A; read/write B by A\n"},
      {{"acl", "--encode", "100", "100", "100", "011"}, 0, "access bits 78 77 88"},
      {{"acl", "FF0F80"}, 1, "access bits FF 0F 80: inconsistent"},
  };
  for (const auto &c : kCases) {
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
  }
  Serve(ValueCard());
  ASSERT_EQ(Tool({"--quiet", "dump", Temp("value.eml")}).status, 0);
  const ToolRun view = Tool({"view", Temp("value.eml")});
  EXPECT_EQ(view.status, 0) << view.err;
  EXPECT_NE(
      view.out.find("    9  64 00 00 00 9B FF FF FF 64 00 00 00 09 F6 09 F6  |d.......d.......|\n"
                    "         value block: 100, address 0x09\n"),
      std::string::npos)
      << view.out;
  EXPECT_NE(view.out.find("  key A        FF FF FF FF FF FF\n"), std::string::npos) << view.out;

  std::string changed = ReadFile(Temp("value.eml"));
  changed.replace(4 * 33 + 6, 2, "FF");  // block 4, byte 3
  WriteFile(Temp("changed.eml"), changed);
  const ToolRun diff = Tool({"diff", Temp("value.eml"), Temp("changed.eml")});
  EXPECT_EQ(diff.status, 1);
  EXPECT_NE(diff.out.find("sector 1\n  block 4: byte 3\n"), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find("\n             ^^\n"), std::string::npos) << diff.out;
  const ToolRun same = Tool({"diff", Temp("value.eml"), Temp("value.eml")});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "the same\n");
}

// `card` as an eml dump, the blocks of `unread` as not read.
std::string EmlOf(const Card &card, const std::vector<int> &unread = {}) {
  std::string eml;
  for (int n = 0; n < card.geometry.blocks(); ++n) {
    const bool read = std::find(unread.begin(), unread.end(), n) == unread.end();
    eml += (read ? ToHexDigits(card.block(n), 16) : std::string(32, '-')) + "\n";
  }
  return eml;
}

// `card` as a json dump, the blocks of `unread` listed as not read.
std::string JsonOf(const Card &card, const std::vector<int> &unread = {}) {
  json blocks = json::object();
  for (int n = 0; n < card.geometry.blocks(); ++n) {
    blocks[std::to_string(n)] = ToHexDigits(card.block(n), 16);
  }
  return json({{"FileType", "mfc v2"}, {"blocks", blocks}, {"UnreadBlocks", unread}}).dump();
}

// What view says of sector 0's general purpose byte, and of the MAD parts
// it announces: v1 in sector 0, v2 in sector 16 when its version bits say 2.
TEST_F(CliCards, ViewShowsTheGeneralPurposeByteAndTheMadItAnnounces) {
  const char *const kMadV1 = "140103E103E103E103E103E103E103E1";
  const char *const kMadV2 = "B62703E103E103E103E103E103E103E1";  // publisher sector 39
  const struct {
    const char *size;
    const char *trailer0;
    bool v1, v2;  // the MAD parts' blocks set
    std::vector<int> unread;
    const char *shown;  // between the first line and "sector 0"
  } kCases[] = {
      {"1k",
       "FFFFFFFFFFFF FF0780 69 FFFFFFFFFFFF",
       false,
       false,
       {},
       "general purpose byte 69: no MAD (bit 7 clear)\n"},
      {"1k",
       "FFFFFFFFFFFF FF0780 41 FFFFFFFFFFFF",
       true,
       false,
       {},
       "general purpose byte 41: no MAD (bit 7 clear)\n"},
      {"1k",
       "A0A1A2A3A4A5 787788 C1 FFFFFFFFFFFF",
       true,
       false,
       {},
       "general purpose byte C1: a MAD, version 1 (bit 7 set)\n"
       "MAD v1: CRC 14 holds, card publisher sector 1\n"},
      {"1k",
       "A0A1A2A3A4A5 787788 C2 FFFFFFFFFFFF",
       true,
       false,
       {},
       "general purpose byte C2: a MAD, version 2 (bit 7 set)\n"
       "MAD v1: CRC 14 holds, card publisher sector 1\n"},
      {"4k",
       "A0A1A2A3A4A5 787788 C2 FFFFFFFFFFFF",
       true,
       true,
       {},
       "general purpose byte C2: a MAD, version 2 (bit 7 set)\n"
       "MAD v1: CRC 14 holds, card publisher sector 1\n"
       "MAD v2: CRC B6 holds, card publisher sector 39\n"},
      {"4k",
       "A0A1A2A3A4A5 787788 81 FFFFFFFFFFFF",
       true,
       true,
       {},
       "general purpose byte 81: a MAD, version 1 (bit 7 set)\n"
       "MAD v1: CRC 14 holds, card publisher sector 1\n"},
      {"4k",
       "A0A1A2A3A4A5 787788 C2 FFFFFFFFFFFF",
       true,
       true,
       {67},
       "general purpose byte C2: a MAD, version 2 (bit 7 set)\n"
       "MAD v1: CRC 14 holds, card publisher sector 1\n"
       "MAD v2: CRC B6 holds, card publisher sector 39\n"},
      {"4k",
       "A0A1A2A3A4A5 787788 C2 FFFFFFFFFFFF",
       true,
       true,
       {64, 65, 66, 67},
       "general purpose byte C2: a MAD, version 2 (bit 7 set)\n"
       "MAD v1: CRC 14 holds, card publisher sector 1\n"
       "MAD v2: not read\n"},
      {"1k",
       "A0A1A2A3A4A5 787788 C1 FFFFFFFFFFFF",
       true,
       false,
       {2},
       "general purpose byte C1: a MAD, version 1 (bit 7 set)\n"
       "MAD v1: not read\n"},
      {"1k", "A0A1A2A3A4A5 787788 C1 FFFFFFFFFFFF", true, false, {0, 1, 2, 3}, ""},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.size) + " " + c.trailer0);
    Card card = Card::FactoryFresh(Size(c.size));
    SetBlock(&card, 3, c.trailer0);
    if (c.v1) {
      SetBlock(&card, 1, kMadV1);
      SetBlock(&card, 2, "03E103E103E103E103E103E103E103E1");
    }
    if (c.v2) {
      SetBlock(&card, 64, kMadV2);
      SetBlock(&card, 65, "03E103E103E103E103E103E103E103E1");
      SetBlock(&card, 66, "05000500050005000500050005000500");
    }
    WriteFile(Temp("mad.eml"), EmlOf(card, c.unread));
    const ToolRun view = Tool({"view", Temp("mad.eml")});
    EXPECT_EQ(view.status, 0) << view.err;
    const size_t from = view.out.find('\n') + 1;
    EXPECT_EQ(view.out.substr(from, view.out.find("sector 0\n") - from), c.shown);
  }
}

// Each block as view records it: read or not, its data, a value where a
// read data block holds one, a trailer decoded. A value block that was not
// read, and a trailer laid out like one, are no value.
TEST_F(CliCards, ViewRecordsWhatEachBlockHolds) {
  Card card = Card::FactoryFresh();
  SetBlock(&card, 5, "64000000 9BFFFFFF 64000000 05FA05FA");
  SetBlock(&card, 6, "64000000 9BFFFFFF 64000000 06F906F9");
  SetBlock(&card, 11, "FFFFFFFF 00000000 FFFFFFFF 0BF40BF4");
  WriteFile(Temp("value.json"), JsonOf(card, {6}));
  const ToolRun view = Tool({"--json", "view", Temp("value.json")});
  ASSERT_EQ(view.status, 0) << view.err;
  const std::vector<json> records = JsonLines(view.out);
  ASSERT_EQ(records.size(), 16u);
  EXPECT_EQ(records[1], json::parse(R"({"command": "view", "sector": 1, "blocks": [
      {"block": 4, "read": true, "data": "00000000000000000000000000000000"},
      {"block": 5, "read": true, "data": "640000009BFFFFFF6400000005FA05FA", "value": 100,
       "address": "05"},
      {"block": 6, "read": false},
      {"block": 7, "read": true, "data": "FFFFFFFFFFFFFF078069FFFFFFFFFFFF",
       "trailer": {"access_bits": "FF0780", "user_byte": "69", "key_b": "FFFFFFFFFFFF",
                   "consistent": true,
                   "access": {"4": "read AB; write AB; increment AB; decrement transfer restore AB",
                              "5": "read AB; write AB; increment AB; decrement transfer restore AB",
                              "6": "read AB; write AB; increment AB; decrement transfer restore AB",
                              "7": "write A by A; read/write ACCESS by A; read/write B by A"},
                   "key_b_readable": true}}]})"));
  EXPECT_EQ(records[2]["blocks"][3]["trailer"]["consistent"], false);
  const ToolRun text = Tool({"view", Temp("value.json")});
  EXPECT_NE(text.out.find("         value block: 100, address 0x05\n"), std::string::npos);
  EXPECT_EQ(text.out.find("value block:"), text.out.rfind("value block:")) << text.out;
}

// A file view or diff cannot read is named, with exit 2 and nothing on
// standard output.
TEST_F(CliCards, ViewAndDiffNameTheFileTheyCannotRead) {
  WriteFile(Temp("good.eml"), EmlOf(Card::FactoryFresh()));
  WriteFile(Temp("bad.eml"), "00112233445566778899AABBCCDDEEFF\n0011\n");
  const struct {
    std::vector<std::string> arguments;
    std::string err;
  } kCases[] = {
      {{"view", Temp("bad.eml")}, "cmifare: " + Temp("bad.eml") + ":2: expected a block"},
      {{"diff", Temp("good.eml"), Temp("bad.eml")},
       "cmifare: " + Temp("bad.eml") + ":2: expected a block"},
      {{"diff", Temp("bad.eml"), Temp("good.eml")},
       "cmifare: " + Temp("bad.eml") + ":2: expected a block"},
      {{"view", Temp("missing.eml")}, "cmifare: " + Temp("missing.eml") + ": "},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back());
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
  }
  const struct {
    std::vector<std::string> arguments;
    const char *err;
  } kUsage[] = {{{"view"}, "cmifare: view takes FILE\n"},
                {{"view", Temp("good.eml"), Temp("good.eml")}, "cmifare: view takes FILE\n"},
                {{"diff", Temp("good.eml")}, "cmifare: diff takes FILE1 FILE2\n"},
                {{"acl"}, "cmifare: acl takes HEX6 (bytes 6 to 8 of a trailer)\n"}};
  for (const auto &c : kUsage) {
    SCOPED_TRACE(c.arguments[0]);
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
  }
  WriteFile(Temp("good.dump.txt"), EmlOf(Card::FactoryFresh()));
  EXPECT_EQ(Tool({"view", Temp("good.dump.txt"), "--format", "eml"}).status, 0);
  const ToolRun format = Tool({"view", Temp("good.eml"), "--format", "txt"});
  EXPECT_EQ(format.status, 2);
  EXPECT_EQ(format.out, "");
  EXPECT_EQ(format.err.rfind("cmifare: --format takes bin, eml, json or mct, not \"txt\"", 0), 0u)
      << format.err;
}

// Each block that one dump holds and the other does not read differs, and
// so do dumps of two sizes, whatever the blocks both have.
TEST_F(CliCards, DiffNeverCallsAnUnreadBlockOrAnotherSizeTheSame) {
  const Card fresh = Card::FactoryFresh();
  WriteFile(Temp("read.eml"), EmlOf(fresh));
  WriteFile(Temp("unread.eml"), EmlOf(fresh, {4}));
  WriteFile(Temp("unread_again.eml"), EmlOf(fresh, {4}));
  std::string no_key_a = EmlOf(fresh);
  no_key_a.replace(7 * 33, 12, 12, '-');
  WriteFile(Temp("no_key_a.eml"), no_key_a);
  std::string other_uid = EmlOf(fresh);
  other_uid.replace(7, 1, "5");
  WriteFile(Temp("other_uid.eml"), other_uid);
  Card two_blocks = fresh;
  two_blocks.block(4)[0] = 0x01;
  two_blocks.block(5)[15] = 0x02;
  WriteFile(Temp("two_blocks.eml"), EmlOf(two_blocks));
  Card two_k = Card::FactoryFresh(Size("2k"));
  std::copy(fresh.block(0), fresh.block(64), two_k.block(0));
  WriteFile(Temp("2k.eml"), EmlOf(two_k));
  SetBlock(&two_k, 63, "FFFFFFFFFFFF FF0780 69 FFFFFFFFFF00");
  WriteFile(Temp("2k_other.eml"), EmlOf(two_k));
  // What an unread block holds is no part of the dump.
  Card other = fresh;
  SetBlock(&other, 4, "00112233445566778899AABBCCDDEEFF");
  WriteFile(Temp("unread.json"), JsonOf(other, {4}));
  const struct {
    const char *first, *second;
    int status;
    std::string out;
  } kCases[] = {
      {"read.eml", "unread.eml", 1,
       "sector 1\n  block 4: bytes 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15\n"
       "    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  " +
           Temp("read.eml") +
           "\n"
           "    -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --  " +
           Temp("unread.eml") +
           "\n"
           "    ^^ ^^ ^^ ^^ ^^ ^^ ^^ ^^ ^^ ^^ ^^ ^^ ^^ ^^ ^^ ^^\n"},
      {"no_key_a.eml", "read.eml", 1,
       "sector 1\n  block 7: bytes 0, 1, 2, 3, 4, 5\n"
       "    -- -- -- -- -- -- FF 07 80 69 FF FF FF FF FF FF  " +
           Temp("no_key_a.eml") +
           "\n"
           "    FF FF FF FF FF FF FF 07 80 69 FF FF FF FF FF FF  " +
           Temp("read.eml") +
           "\n"
           "    ^^ ^^ ^^ ^^ ^^ ^^\n"},
      {"read.eml", "other_uid.eml", 1,
       "sector 0\n  block 0: byte 3\n"
       "    A1 B2 C3 D4 04 08 04 00 00 00 00 00 00 00 00 00  " +
           Temp("read.eml") +
           "\n"
           "    A1 B2 C3 D5 04 08 04 00 00 00 00 00 00 00 00 00  " +
           Temp("other_uid.eml") +
           "\n"
           "             ^^\n"},
      {"read.eml", "two_blocks.eml", 1,
       "sector 1\n  block 4: byte 0\n"
       "    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  " +
           Temp("read.eml") +
           "\n"
           "    01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  " +
           Temp("two_blocks.eml") +
           "\n"
           "    ^^\n"
           "  block 5: byte 15\n"
           "    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  " +
           Temp("read.eml") +
           "\n"
           "    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02  " +
           Temp("two_blocks.eml") +
           "\n"
           "                                                 ^^\n"},
      {"unread.eml", "unread_again.eml", 0, "the same\n"},
      {"unread.eml", "unread.json", 0, "the same\n"},
      {"read.eml", "2k.eml", 1,
       "sizes differ: " + Temp("read.eml") + " is a 1k card, " + Temp("2k.eml") +
           " a 2k; the blocks both have are the same\n"},
      {"2k.eml", "read.eml", 1,
       "sizes differ: " + Temp("2k.eml") + " is a 2k card, " + Temp("read.eml") +
           " a 1k; the blocks both have are the same\n"},
      {"2k_other.eml", "read.eml", 1,
       "sizes differ: " + Temp("2k_other.eml") + " is a 2k card, " + Temp("read.eml") +
           " a 1k; the blocks both have:\nsector 15\n  block 63: byte 15\n"
           "    FF FF FF FF FF FF FF 07 80 69 FF FF FF FF FF 00  " +
           Temp("2k_other.eml") +
           "\n"
           "    FF FF FF FF FF FF FF 07 80 69 FF FF FF FF FF FF  " +
           Temp("read.eml") +
           "\n"
           "                                                 ^^\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    const ToolRun diff = Tool({"diff", Temp(c.first), Temp(c.second)});
    EXPECT_EQ(diff.status, c.status) << diff.err;
    EXPECT_EQ(diff.out, c.out);
    const std::vector<json> records =
        JsonLines(Tool({"--json", "diff", Temp(c.first), Temp(c.second)}).out);
    ASSERT_FALSE(records.empty());
    const bool two_k_first = c.first[0] == '2', two_k_second = c.second[0] == '2';
    EXPECT_EQ(records.back(), json::parse(std::string(R"({"command": "diff", "same": )") +
                                          (c.status == 0 ? "true" : "false") + R"(, "sizes": [")" +
                                          (two_k_first ? "2k" : "1k") + R"(", ")" +
                                          (two_k_second ? "2k" : "1k") + "\"]}"));
  }
}

// The user byte after the access bits is taken and left aside; anything but
// three or four bytes is a usage error.
TEST_F(CliCards, AclTakesTheAccessBitsWithOrWithoutTheUserByte) {
  const ToolRun three = Tool({"acl", "787788"});
  ASSERT_EQ(three.status, 0);
  const struct {
    const char *bytes;
    int status;
  } kCases[] = {{"78778869", 0},  {"78 77 88 C1", 0}, {"7877", 2},
                {"787788690", 2}, {"7877886900", 2},  {"787788XX", 2}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.bytes);
    const ToolRun run = Tool({"acl", c.bytes});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.status == 0 ? three.out : "");
    if (c.status == 2) {
      EXPECT_EQ(LinesOf(run.err).at(0),
                "cmifare: the access bits are 3 bytes as 6 hex digits, or 8 digits with the user "
                "byte, not \"" +
                    std::string(c.bytes) + "\"");
    }
  }
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char *err;
  } kEncode[] = {
      {{"acl", "--encode", "100", "100", "100", "011"}, 0, ""},
      {{"acl", "--encode", "100", "100", "011"}, 2, "cmifare: acl --encode takes four codes"},
      {{"acl", "--encode", "100", "100", "100", "0110"},
       2,
       "cmifare: a code is three binary digits C1C2C3, such as 001, not \"0110\""},
      {{"acl", "--encode", "100", "100", "100", "01"},
       2,
       "cmifare: a code is three binary digits C1C2C3, such as 001, not \"01\""},
      {{"acl", "--encode", "100", "100", "102", "011"},
       2,
       "cmifare: a code is three binary digits C1C2C3, such as 001, not \"102\""},
  };
  for (const auto &c : kEncode) {
    SCOPED_TRACE(c.arguments.back());
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.status == 0 ? three.out : "");
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
  }
  const std::vector<json> records = JsonLines(Tool({"--json", "acl", "78778869"}).out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], json::parse(R"({"command": "acl", "access_bits": "787788", "groups": {
      "group 0": {"code": "100", "rights": "read AB; write B"},
      "group 1": {"code": "100", "rights": "read AB; write B"},
      "group 2": {"code": "100", "rights": "read AB; write B"},
      "trailer": {"code": "011",
                  "rights": "write A by B; read ACCESS by AB; write ACCESS by B; write B by B"}}})"));
  EXPECT_EQ(JsonLines(Tool({"--json", "acl", "FF0F8069"}).out),
            std::vector<json>{json::parse(
                R"({"command": "acl", "access_bits": "FF0F80", "consistent": false})")});
  const ToolRun blocked = Tool({"acl", "FF0F8069"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.out.rfind("access bits FF 0F 80: inconsistent", 0), 0u) << blocked.out;
}

TEST_F(CliCards, MctDumpsAndBinaryKeyFilesInterchange) {
  Card card = FieldCard();
  SetBlock(&card, 15, "5A5A5A5A5A5A 787788 69 B0B1B2B3B4B5");  // key A unknown
  SetBlock(&card, 31, "5A5A5A5A5A5A FF0780 69 5A5A5A5A5A5A");  // no key opens it
  Serve(card);
  ASSERT_EQ(Tool({"--quiet", "dump", Temp("field.mct")}).status, 1);
  Serve(card);
  ASSERT_EQ(Tool({"--quiet", "dump", Temp("field.eml")}).status, 1);
  const std::string mct = ReadFile(Temp("field.mct"));
  EXPECT_EQ(mct.rfind("+Sector: 0\nA1B2C3D4", 0), 0u) << mct;
  EXPECT_NE(mct.find("+Sector: 3\nC0C1C2C3"), std::string::npos) << mct;
  EXPECT_NE(mct.find("------------78778869B0B1B2B3B4B5\n+Sector: 4\n"), std::string::npos);
  EXPECT_NE(mct.find("+Sector: 7\n*No keys found or dead sector\n+Sector: 8\n"), std::string::npos);
  EXPECT_EQ(Tool({"diff", Temp("field.mct"), Temp("field.eml")}).out, "the same\n");

  Serve(card);
  const ToolRun keys = Tool({"--quiet", "keys", "-o", Temp("field.bin")});
  EXPECT_EQ(keys.status, 1);
  EXPECT_NE(keys.err.find(Temp("field.bin") + ": no key found for 3A, 7A, 7B: written as "
                                              "FFFFFFFFFFFF"),
            std::string::npos)
      << keys.err;
  const std::string bytes = ReadFile(Temp("field.bin"));
  ASSERT_EQ(bytes.size(), 192u);
  EXPECT_EQ(Bytes(bytes.begin() + 2 * 6, bytes.begin() + 3 * 6), Hex("A0A1A2A3A4A5"));
  EXPECT_EQ(Bytes(bytes.begin() + 96 + 9 * 6, bytes.begin() + 96 + 10 * 6), Hex("1A982C7E459A"));
  Serve(card);
  const ToolRun dump =
      Tool({"--quiet", "dump", Temp("again.eml"), "--no-default", "-d", Temp("field.bin")});
  EXPECT_EQ(dump.status, 1);
  EXPECT_EQ(Tool({"diff", Temp("again.eml"), Temp("field.eml")}).out, "the same\n");
  WriteFile(Temp("short.bin"), std::string(100, '\0'));
  const ToolRun bad = Tool({"keys", "-d", Temp("short.bin")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("100 bytes is no binary key file"), std::string::npos) << bad.err;
}

}  // namespace
