// The MAD and NDEF on a card, through the command-line tool against the
// simulator: ndef format around sectors no key opens, mad and ndef read on
// a card without a MAD, ndef write naming what it wrote, messages of
// several records and MIME records read back.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/cli_fixture.h"

namespace {

class CliNdef : public Cli {
 protected:
  Bytes BlockNow(int block) { return Bytes(CardNow().block(block), CardNow().block(block) + 16); }
  Bytes SectorOf(const Card &card, int sector) {
    const uint8_t *first = card.block(Geometry::FirstBlock(sector));
    return Bytes(first, first + 16 * Geometry::BlocksInSector(sector));
  }
  bool AnyWrite() {
    for (const std::string &command : CommandsSeen()) {
      if (command.find("FF 36") != std::string::npos) return true;
    }
    return false;
  }
  // A card laid out by ndef format, as the simulator holds it afterwards.
  Card Formatted(const char *size) {
    Serve(Card::FactoryFresh(Size(size)));
    const ToolRun format = Tool({"--quiet", "ndef", "format"});
    EXPECT_EQ(format.status, 0) << format.err;
    return CardNow();
  }
};

constexpr const char *kClosedTrailer = "5A5A5A5A5A5A FF0780 69 5A5A5A5A5A5A";
constexpr const char *kNdefTrailer = "D3F7D3F7D3F7 7F0788 40 FFFFFFFFFFFF";
constexpr const char *kEmptyMessage = "0300FE00000000000000000000000000";

// A sector no key opens is left as it was and named defect (0001) in the
// MAD, so that ndef read skips it and reads the message that ndef format
// wrote into the first NDEF sector, which the MAD names as the card
// publisher's. The MADs' bytes are written out, their CRCs worked out by
// hand.
TEST_F(CliNdef, FormatLeavesASectorNoKeyOpensOutOfTheMadAndReadsBack) {
  const struct {
    const char *size;
    int closed;
    const char *block1, *block2;  // MAD v1
    int message_block;
    const char *block64;  // MAD v2 on 4K; nullptr on 1K
    const char *message_sectors;
  } kCases[] = {
      {"1k", 5, "CB0103E103E103E103E1010003E103E1", "03E103E103E103E103E103E103E103E1", 4, nullptr,
       "sector 1"},
      {"1k", 1, "0002010003E103E103E103E103E103E1", "03E103E103E103E103E103E103E103E1", 8, nullptr,
       "sector 2"},
      {"4k", 20, "140103E103E103E103E103E103E103E1", "03E103E103E103E103E103E103E103E1", 4,
       "650003E103E103E1010003E103E103E1", "sector 1"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.size) + ", sector " + std::to_string(c.closed));
    Card card = Card::FactoryFresh(Size(c.size));
    SetBlock(&card, Geometry::TrailerOf(c.closed), kClosedTrailer);
    card.block(Geometry::FirstBlock(c.closed))[0] = 0x77;  // data of its own
    Serve(card);
    const ToolRun format = Tool({"--quiet", "ndef", "format"});
    EXPECT_EQ(format.status, 1);
    // One line, the sector's, whatever the number of keys tried.
    const std::string said = "cmifare: sector " + std::to_string(c.closed) + ": no key found (";
    EXPECT_EQ(format.err.rfind(said, 0), 0u) << format.err;
    EXPECT_EQ(format.err.find('\n'), format.err.size() - 1) << format.err;
    EXPECT_NE(format.err.find(" tried); left as it was\n"), std::string::npos) << format.err;
    EXPECT_EQ(SectorOf(CardNow(), c.closed), SectorOf(card, c.closed)) << "left as it was";
    EXPECT_EQ(BlockNow(1), Hex(c.block1));
    EXPECT_EQ(BlockNow(2), Hex(c.block2));
    EXPECT_EQ(BlockNow(c.message_block), Hex(kEmptyMessage));
    EXPECT_EQ(BlockNow(c.message_block == 4 ? 8 : 12), Bytes(16, 0)) << "one empty message";
    if (c.block64 != nullptr) {
      EXPECT_EQ(BlockNow(64), Hex(c.block64));
    }
    EXPECT_EQ(BlockNow(Geometry::TrailerOf(c.closed == 1 ? 2 : 1)), Hex(kNdefTrailer));

    Serve(CardNow());
    const ToolRun read = Tool({"ndef", "read"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out,
              "NDEF message of 0 bytes in " + std::string(c.message_sectors) + ": empty\n");
    Serve(CardNow());
    const ToolRun mad = Tool({"mad"});
    char defect[40];
    snprintf(defect, sizeof defect, "  sector %2d  0001  defect\n", c.closed);
    EXPECT_NE(mad.out.find(defect), std::string::npos) << mad.out;
    Serve(CardNow());
    const ToolRun write = Tool({"ndef", "write", "--text", std::string(100, 't')});
    EXPECT_EQ(write.status, 0) << write.err;
    EXPECT_EQ(SectorOf(CardNow(), c.closed), SectorOf(card, c.closed)) << "never written";
    Serve(CardNow());
    EXPECT_NE(Tool({"ndef", "read"}).out.find("  record 1: text (en): " + std::string(100, 't')),
              std::string::npos);
  }
}

// Without sector 16 there is no MAD v2 to write: MAD v1 alone (C1), and
// sectors 17 on as they were. Without sector 0 there is no MAD at all, so
// nothing is written.
TEST_F(CliNdef, FormatWithoutAMadSectorWritesOnlyWhatAMadCanName) {
  Card no_v2 = Card::FactoryFresh(Size("4k"));
  SetBlock(&no_v2, 67, kClosedTrailer);
  // Key A unknown, key B FFFFFFFFFFFF may write it: left, never written as zeros.
  SetBlock(&no_v2, 83, "5A5A5A5A5A5A 7F0788 69 FFFFFFFFFFFF");
  Serve(no_v2);
  const ToolRun format = Tool({"--quiet", "ndef", "format"});
  EXPECT_EQ(format.status, 1);
  EXPECT_NE(format.err.find("cmifare: MAD v1 alone: sector 16, which would hold MAD v2, opens "
                            "with no key; sectors 17 to 39 left as they were\n"),
            std::string::npos)
      << format.err;
  EXPECT_EQ(BlockNow(3), Hex("A0A1A2A3A4A5 787788 C1 FFFFFFFFFFFF"));
  EXPECT_EQ(BlockNow(1), Hex("140103E103E103E103E103E103E103E1"));
  EXPECT_EQ(BlockNow(7), Hex(kNdefTrailer));
  for (int sector = 17; sector < 40; ++sector) {
    EXPECT_EQ(SectorOf(CardNow(), sector), SectorOf(no_v2, sector)) << sector;
  }
  Serve(CardNow());
  const ToolRun read = Tool({"ndef", "read"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("in sector 1: empty\n"), std::string::npos) << read.out;

  Card no_mad = Card::FactoryFresh();
  SetBlock(&no_mad, 3, kClosedTrailer);
  Serve(no_mad);
  const ToolRun none = Tool({"ndef", "format"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("cmifare: no MAD can be written: sector 0 opens with no key; every "
                          "sector left as it was\n"),
            std::string::npos)
      << none.err;
  EXPECT_NE(none.out.find("plan: write 0 blocks"), std::string::npos) << none.out;
  EXPECT_FALSE(AnyWrite());
}

// A sector that opens but whose access bits let no key change its
// trailer (code 010: key A, the access bits and key B never change) cannot
// become an NDEF sector: it is left as it was and named defect, so that the
// message still reads back, and the run says so and exits 1. One whose
// keys may never change (code 101) but already are an NDEF sector's needs
// only its access bits written, and is laid out; with a key A that differs
// in its last byte alone, it is left.
TEST_F(CliNdef, FormatLeavesASectorWhoseTrailerCannotChangeOutOfTheMad) {
  Card card = Card::FactoryFresh();
  SetBlock(&card, 27, "FFFFFFFFFFFF 7F0F08 69 FFFFFFFFFFFF");
  SetBlock(&card, 15, "D3F7D3F7D3F7 F78780 40 FFFFFFFFFFFF");
  SetBlock(&card, 39, "D3F7D3F7D3F0 F78780 40 FFFFFFFFFFFF");
  Serve(card);
  const ToolRun format = Tool({"--quiet", "ndef", "format", "-k", "D3F7D3F7D3F0"});
  EXPECT_EQ(format.status, 1);
  EXPECT_EQ(format.err,
            "cmifare: sector 6: its access bits let no key give it an NDEF trailer; left as it "
            "was, defect in the MAD\n"
            "cmifare: sector 9: its access bits let no key give it an NDEF trailer; left as it "
            "was, defect in the MAD\n");
  EXPECT_EQ(SectorOf(CardNow(), 6), SectorOf(card, 6));
  EXPECT_EQ(SectorOf(CardNow(), 9), SectorOf(card, 9));
  EXPECT_EQ(BlockNow(1), Hex("9B0103E103E103E103E103E1010003E1"));
  EXPECT_EQ(BlockNow(2), Hex("03E1010003E103E103E103E103E103E1"));
  EXPECT_EQ(BlockNow(31), Hex(kNdefTrailer)) << "the sectors around it laid out";
  EXPECT_EQ(BlockNow(15), Hex(kNdefTrailer)) << "code 101, its keys as wanted";
  Serve(CardNow());
  const ToolRun read = Tool({"ndef", "read"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "NDEF message of 0 bytes in sector 1: empty\n");
  // A card laid out already is laid out again as it is.
  Serve(CardNow());
  const ToolRun again = Tool({"--quiet", "ndef", "format", "--dry-run", "-k", "D3F7D3F7D3F0"});
  EXPECT_EQ(again.status, 1) << "sector 6 is still left";
  EXPECT_NE(again.out.find("plan: write 0 blocks"), std::string::npos) << again.out;
}

// mad and ndef read try the public MAD key, the keys given and the factory
// key on sector 0; a key that opens it is never blamed: the general
// purpose byte says whether there is a MAD (its bit 7, and that bit alone).
TEST_F(CliNdef, NoMadIsSaidForWhatItIs) {
  const std::string dictionary = Temp("mad.dic");
  WriteFile(dictionary, "# sector 0's key\n313233343536\n");
  Card own_key = Card::FactoryFresh();
  SetBlock(&own_key, 3, "313233343536 FF0780 69 FFFFFFFFFFFF");
  Card all_but_da = Card::FactoryFresh();
  SetBlock(&all_but_da, 3, "FFFFFFFFFFFF FF0780 7F FFFFFFFFFFFF");
  const std::string factory_says =
      "cmifare: no MAD: the general purpose byte of sector 0 is 69, whose MAD bit (80) is clear\n";
  const struct {
    Card card;
    std::vector<std::string> arguments;
    const char *err;
  } kCases[] = {
      {Card::FactoryFresh(), {"mad"}, factory_says.c_str()},
      {Card::FactoryFresh(), {"ndef", "read"}, factory_says.c_str()},
      {Card::FactoryFresh(Size("4k")), {"mad"}, factory_says.c_str()},
      {all_but_da,
       {"mad"},
       "cmifare: no MAD: the general purpose byte of sector 0 is 7F, whose MAD bit (80) is "
       "clear\n"},
      {own_key,
       {"mad"},
       "cmifare: MAD not read: sector 0 opens with none of the 2 keys A tried (A0A1A2A3A4A5 and "
       "FFFFFFFFFFFF): -k KEY or -d DICT adds others\n"},
      {own_key,
       {"ndef", "read", "-k", "112233445566"},
       "cmifare: MAD not read: sector 0 opens with none of the 3 keys A tried (A0A1A2A3A4A5, "
       "those of -k and -d, FFFFFFFFFFFF): -k KEY or -d DICT adds others\n"},
      {own_key,
       {"mad", "-d", dictionary},
       "cmifare: no MAD: the general purpose byte of sector 0 is 69, whose MAD bit (80) is "
       "clear\n"},
      {own_key,
       {"mad", "-k", "313233343536"},
       "cmifare: no MAD: the general purpose byte of sector 0 is 69, whose MAD bit (80) is "
       "clear\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back() + ": " + c.err);
    Serve(c.card);
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // A MAD whose sector 0 opens with the factory key only, its DA bit set
  // alone: read.
  Card factory_keyed = Formatted("1k");
  SetBlock(&factory_keyed, 3, "FFFFFFFFFFFF 787788 80 FFFFFFFFFFFF");
  Serve(factory_keyed);
  const ToolRun read = Tool({"mad"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out.rfind("MAD v1: CRC 14 holds, card publisher sector 1\n", 0), 0u) << read.out;
}

// ndef write names the blocks and sectors it wrote, and writes no other:
// a short message written over a long one leaves the long one's tail.
TEST_F(CliNdef, WriteNamesTheBlocksItWrote) {
  const Card formatted = Formatted("1k");
  const struct {
    std::vector<std::string> message;
    const char *out;
    std::vector<int> blocks, sectors;
  } kCases[] = {
      {{"--uri", "x"}, "NDEF message of 6 bytes written into block 4 of sector 1", {4}, {1}},
      {{"--uri", "https://example.com"},
       "NDEF message of 16 bytes written into blocks 4 and 5 of sector 1",
       {4, 5},
       {1}},
      {{"--text", std::string(30, 't')},
       "NDEF message of 37 bytes written into blocks 4 to 6 of sector 1",
       {4, 5, 6},
       {1}},
      {{"--text", std::string(100, 't')},
       "NDEF message of 107 bytes written into blocks 4 to 6 of sector 1, blocks 8 to 10 of "
       "sector 2 and block 12 of sector 3",
       {4, 5, 6, 8, 9, 10, 12},
       {1, 2, 3}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.out);
    Card card = formatted;
    for (const int block : {5, 6, 8, 12, 13}) std::fill_n(card.block(block), 16, 0xAB);
    Serve(card);
    std::vector<std::string> arguments = {"ndef", "write"};
    arguments.insert(arguments.end(), c.message.begin(), c.message.end());
    const ToolRun write = Tool(arguments);
    EXPECT_EQ(write.status, 0) << write.err;
    EXPECT_EQ(write.out, std::string(c.out) + " and verified\n");
    for (const int block : {5, 6, 8, 12, 13}) {
      const bool written = std::count(c.blocks.begin(), c.blocks.end(), block) > 0;
      EXPECT_EQ(BlockNow(block) == Bytes(16, 0xAB), !written) << "block " << block;
    }
    Serve(card);
    arguments.insert(arguments.begin(), "--json");
    const std::vector<json> records = JsonLines(Tool(arguments).out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["blocks"], json(c.blocks));
    EXPECT_EQ(records[0]["sectors"], json(c.sectors));
  }
}

// An NDEF sector whose key A is not the NFC key opens with the one given.
TEST_F(CliNdef, ReadOpensAnNdefSectorWithTheKeyGiven) {
  Card card = Formatted("1k");
  SetBlock(&card, 7, "0102030405067F078840FFFFFFFFFFFF");
  Serve(card);
  const ToolRun without = Tool({"ndef", "read"});
  EXPECT_EQ(without.status, 1);
  EXPECT_NE(without.err.find("sector 1: opens with neither key A D3F7D3F7D3F7"), std::string::npos)
      << without.err;
  Serve(card);
  const ToolRun with = Tool({"ndef", "read", "-k", "010203040506"});
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(with.out, "NDEF message of 0 bytes in sector 1: empty\n");
}

// A dry run names the blocks the message would go into and writes none.
TEST_F(CliNdef, WriteWithDryRunWritesNothing) {
  const Card formatted = Formatted("1k");
  Serve(formatted);
  const ToolRun run = Tool({"ndef", "write", "--dry-run", "--uri", "https://example.com"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "dry run: the NDEF message of 16 bytes would be written into blocks 4 and 5 of sector "
            "1; nothing written\n");
  EXPECT_FALSE(AnyWrite());
  EXPECT_EQ(BlockNow(4), Bytes(formatted.block(4), formatted.block(4) + 16));
}

// Records go into the message in the order their options came, MB on the
// first, ME on the last, --lang for every text; a MIME record's payload is
// its file, in the long form from 256 bytes on. ndef read gives every
// record back, in text and in JSON, and -o the message as written.
TEST_F(CliNdef, SeveralRecordsAndMimeRoundTripInTheOrderGiven) {
  const Card formatted = Formatted("1k");
  WriteFile(Temp("abc.txt"), "abc");
  Serve(formatted);
  const ToolRun write =
      Tool({"ndef", "write", "--text", "hello", "--uri", "https://example.com", "--mime",
            "text/plain", "--file", Temp("abc.txt"), "--text", "hallo", "--lang", "de"});
  ASSERT_EQ(write.status, 0) << write.err;
  EXPECT_EQ(BlockNow(4), Hex("0338"
                             "910108540264656865 6C6C6F 1101"));
  EXPECT_EQ(BlockNow(5), Hex("0C55046578616D706C652E636F6D120A"));
  EXPECT_EQ(BlockNow(6), Hex("03746578742F706C61696E6162635101"));
  EXPECT_EQ(BlockNow(8), Hex("08540264656861 6C6C6F FE 0000000000"));
  Serve(CardNow());
  const ToolRun read = Tool({"ndef", "read", "-o", Temp("message.ndef")});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out,
            "NDEF message of 56 bytes in sectors 1, 2\n"
            "  record 1: text (de): hello\n"
            "  record 2: URI https://example.com\n"
            "  record 3: MIME text/plain, 3 bytes\n"
            "  record 4: text (de): hallo\n");
  const Bytes message = Hex(
      "910108540264656865 6C6C6F 11010C55046578616D706C652E636F6D 120A03746578742F706C61696E616263"
      "5101085402646568616C6C6F");
  EXPECT_EQ(ReadFile(Temp("message.ndef")), std::string(message.begin(), message.end()));
  Serve(CardNow());
  const std::vector<json> records = JsonLines(Tool({"--json", "ndef", "read"}).out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["records"], json::parse(R"([
      {"kind": "text", "tnf": 1, "type": "T", "size": 8, "lang": "de", "encoding": "UTF-8",
       "text": "hello", "description": "text (de): hello"},
      {"kind": "uri", "tnf": 1, "type": "U", "size": 12, "uri": "https://example.com",
       "description": "URI https://example.com"},
      {"kind": "mime", "tnf": 2, "type": "text/plain", "size": 3,
       "description": "MIME text/plain, 3 bytes"},
      {"kind": "text", "tnf": 1, "type": "T", "size": 8, "lang": "de", "encoding": "UTF-8",
       "text": "hallo", "description": "text (de): hallo"}])"));

  // 300 bytes of payload: a 4-byte length, before a URI or after it.
  WriteFile(Temp("big.bin"), std::string(300, '\x5A'));
  const struct {
    std::vector<std::string> options;
    const char *block4;
  } kOrders[] = {
      {{"--mime", "application/x-z", "--file", Temp("big.bin"), "--uri", "x"},
       "03FF0147820F0000012C6170706C6963"},
      {{"--uri", "x", "--mime", "application/x-z", "--file", Temp("big.bin")},
       "03FF0147910102550078420F0000012C"},
  };
  for (const auto &c : kOrders) {
    SCOPED_TRACE(c.options[0]);
    Serve(formatted);
    std::vector<std::string> arguments = {"ndef", "write"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(Tool(arguments).status, 0);
    EXPECT_EQ(BlockNow(4), Hex(c.block4));
    Serve(CardNow());
    EXPECT_NE(Tool({"ndef", "read"}).out.find(": MIME application/x-z, 300 bytes\n"),
              std::string::npos);
  }
}

// What the card holds is printed, never obeyed: a smart poster's URI and
// title from its own message, a control character and a byte that is no
// UTF-8 escaped, in text and in JSON alike; a record of another type by its
// type, TNF and size, its payload in hex in JSON.
// The message ends in sector 2: sector 3, which no key opens, is neither
// read nor tried, and the message is read all the same; one that runs on
// into sector 3 is not.
TEST_F(CliNdef, ReadStopsAtTheSectorThatCompletesTheMessage) {
  const struct {
    size_t text;
    int status;
    const char *out;
  } kCases[] = {
      {60, 0, "NDEF message of 67 bytes in sectors 1, 2\n"},
      {100, 1, ""},
  };
  for (const auto &c : kCases) {
    Serve(Formatted("1k"));
    ASSERT_EQ(Tool({"ndef", "write", "--text", std::string(c.text, 't')}).status, 0);
    Card card = CardNow();
    std::copy_n(Hex(kClosedTrailer).begin(), 16, card.block(15));
    Serve(card);
    const ToolRun read = Tool({"ndef", "read"});
    EXPECT_EQ(read.status, c.status) << c.text << "\n" << read.err;
    EXPECT_EQ(read.out.substr(0, read.out.find('\n') + 1), c.out) << c.text;
  }
}

// A character that would turn the text around it (a right-to-left override
// makes "…/\u202Egpj.exe" look like "…/exe.jpg") or hide itself is shown
// as its bytes; letters of any script, and the joiner of a composed emoji,
// stay as they are.
TEST_F(CliNdef, ReadShowsWhatWouldReorderOrHideTheTextAsBytes) {
  Serve(Formatted("1k"));
  const ToolRun write =
      Tool({"ndef", "write", "--uri", "https://example.com/\u202Egpj.exe", "--text",
            "caf\u00E9\u200B \U0001F469\u200D\U0001F4BB \u2067x "
            "\u041F\u0440\u0438\u0432\u0435\u0442\uFEFF"});
  ASSERT_EQ(write.status, 0) << write.err;
  Serve(CardNow());
  const ToolRun read = Tool({"ndef", "read"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("  record 1: URI https://example.com/\\xE2\\x80\\xAEgpj.exe\n"
                          "  record 2: text (en): caf\u00E9\\xE2\\x80\\x8B "
                          "\U0001F469\u200D\U0001F4BB \\xE2\\x81\\xA7x "
                          "\u041F\u0440\u0438\u0432\u0435\u0442\\xEF\\xBB\\xBF\n"),
            std::string::npos)
      << read.out;
}

TEST_F(CliNdef, ReadShowsSmartPostersAndEscapesWhatIsNoText) {
  const Card formatted = Formatted("1k");
  const Bytes poster =
      Hex("D1021E537091010C55046578616D706C652E636F6D51010A5402656E4578616D706C65");
  WriteFile(Temp("poster.ndef"), std::string(poster.begin(), poster.end()));
  const Bytes hostile = Hex("9101045402656E1B 1101035504 61FF 540302613A620102");
  WriteFile(Temp("hostile.ndef"), std::string(hostile.begin(), hostile.end()));
  Serve(formatted);
  ASSERT_EQ(Tool({"ndef", "write", "--file", Temp("poster.ndef")}).status, 0);
  Serve(CardNow());
  EXPECT_NE(Tool({"ndef", "read"})
                .out.find("  record 1: smart poster: URI https://example.com, title (en): "
                          "Example\n"),
            std::string::npos);
  Serve(CardNow());
  const std::vector<json> records = JsonLines(Tool({"--json", "ndef", "read"}).out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["records"][0]["uri"], "https://example.com");
  EXPECT_EQ(records[0]["records"][0]["titles"],
            json::parse(R"([{"lang": "en", "encoding": "UTF-8", "text": "Example"}])"));

  Serve(formatted);
  ASSERT_EQ(Tool({"ndef", "write", "--file", Temp("hostile.ndef")}).status, 0);
  Serve(CardNow());
  const ToolRun read = Tool({"ndef", "read"});
  EXPECT_EQ(read.status, 0);
  EXPECT_NE(read.out.find("  record 1: text (en): \\x1B\n  record 2: URI https://a\\xFF\n"
                          "  record 3: type \"a:b\" (TNF 4), 2 bytes\n"),
            std::string::npos)
      << read.out;
  Serve(CardNow());
  const ToolRun as_json = Tool({"--json", "ndef", "read"});
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  const std::vector<json> escaped = JsonLines(as_json.out);
  ASSERT_EQ(escaped.size(), 1u);
  EXPECT_EQ(escaped[0]["records"][1]["uri"], "https://a\\xFF");
  EXPECT_EQ(escaped[0]["records"][2], json::parse(R"({"kind": "other", "tnf": 4, "type": "a:b",
      "size": 2, "payload": "0102", "description": "type \"a:b\" (TNF 4), 2 bytes"})"));
}

// What ndef write cannot take is a usage error before the card is touched.
TEST_F(CliNdef, WriteRefusesRecordsItCannotMake) {
  WriteFile(Temp("abc.txt"), "abc");
  mkdir(Temp("folder").c_str(), 0700);
  const struct {
    std::vector<std::string> options;
    std::string err;
  } kCases[] = {
      {{"--mime", "text/plain"},
       "cmifare: --mime text/plain takes its payload from a --file FILE right after it\n"},
      {{"--mime", "text/plain", "--uri", "x", "--file", Temp("abc.txt")},
       "cmifare: --mime text/plain takes its payload from a --file FILE right after it\n"},
      {{"--file", Temp("abc.txt"), "--mime", "text/plain"},
       "cmifare: --file FILE is a whole message alone, or the payload of the --mime before it\n"},
      {{"--mime", "plain", "--file", Temp("abc.txt")},
       "cmifare: --mime takes a MIME type such as text/plain, not \"plain\"\n"},
      {{"--mime", "text/", "--file", Temp("abc.txt")},
       "cmifare: --mime takes a MIME type such as text/plain, not \"text/\"\n"},
      {{"--mime", "/plain", "--file", Temp("abc.txt")},
       "cmifare: --mime takes a MIME type such as text/plain, not \"/plain\"\n"},
      {{"--mime", "text/pl ain", "--file", Temp("abc.txt")},
       "cmifare: --mime takes a MIME type such as text/plain, not \"text/pl ain\"\n"},
      {{"--mime", "text/" + std::string(251, 'p'), "--file", Temp("abc.txt")},
       "cmifare: --mime takes a MIME type such as text/plain, not \"text/" + std::string(251, 'p') +
           "\"\n"},
      {{"--text", "x", "--lang", std::string(64, 'e')},
       "cmifare: --lang takes a language code of 1 to 63 letters, digits and hyphens, not \"" +
           std::string(64, 'e') + "\"\n"},
      {{"--text", "x", "--lang", ""},
       "cmifare: --lang takes a language code of 1 to 63 letters, digits and hyphens, not "
       "\"\"\n"},
      {{"--text", "x", "--lang", "e n"},
       "cmifare: --lang takes a language code of 1 to 63 letters, digits and hyphens, not "
       "\"e n\"\n"},
      {{"--text", "caf\xC3"},  // a sequence cut short
       "cmifare: --text takes UTF-8 text, and the one given holds other bytes\n"},
      {{"--uri", "x", "--uri", "http://\xC0\xAF"},  // an overlong '/'
       "cmifare: --uri takes UTF-8 text, and the one given holds other bytes\n"},
      {{"--mime", "text/plain", "--file", Temp("folder")},
       "cmifare: cannot read the payload " + Temp("folder") + ": a directory\n"},
      {{"--mime", "text/plain", "--file", Temp("missing")},
       "cmifare: cannot read the payload " + Temp("missing") + ": No such file or directory\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.err);
    Serve(Card::FactoryFresh());
    std::vector<std::string> arguments = {"ndef", "write"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const ToolRun run = Tool(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
    EXPECT_TRUE(CommandsSeen().empty());
  }
  // The longest of each is taken.
  Serve(Formatted("1k"));
  EXPECT_EQ(Tool({"ndef", "write", "--text", "x", "--lang", std::string(63, 'e')}).status, 0);
  Serve(CardNow());
  EXPECT_EQ(
      Tool({"ndef", "write", "--mime", "text/" + std::string(250, 'p'), "--file", Temp("abc.txt")})
          .status,
      0);
}

}  // namespace
