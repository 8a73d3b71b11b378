// What the writing commands (restore, format, ndef format) tell the user
// about what they did and did not do: the plan only when asked for, each
// sector no key opened named as a sector, a dump of another card warned of
// before anything is written, --sectors keeping them to the sectors given;
// and a bin dump's warning for every sector it holds zeros for.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "support/cli_fixture.h"

namespace {

class CliWrites : public Cli {
 protected:
  // The distinct keys the card was asked to authenticate `sector` with.
  std::set<std::string> KeysTriedOn(int sector) {
    char auth[16];
    snprintf(auth, sizeof auth, "FF 34 %02X ", sector);
    std::set<std::string> keys;
    for (const std::string &command : CommandsSeen()) {
      const size_t at = command.find(auth);
      if (at != std::string::npos) keys.insert(command.substr(at + 12, 17));
    }
    return keys;
  }
  // Dumps `card` into `name` and returns the dump's path.
  std::string Dumped(const Card &card, const std::string &name) {
    Serve(card);
    EXPECT_EQ(Tool({"--quiet", "dump", Temp(name)}).status, 0);
    return Temp(name);
  }
  // The numbers of the commands, from 1, that read `block`.
  std::vector<int> ReadsOf(int block) {
    char read[16];
    snprintf(read, sizeof read, "FF 35 %02X ", block);
    std::vector<int> reads;
    const std::vector<std::string> commands = CommandsSeen();
    for (size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].find(read) != std::string::npos) reads.push_back(static_cast<int>(i + 1));
    }
    return reads;
  }
  bool AnyWrite() {
    for (const std::string &command : CommandsSeen()) {
      if (command.find("FF 36") != std::string::npos) return true;
    }
    return false;
  }
};

// `card` with one key of its own on `sectors`, a key no dictionary holds.
Card WithClosedSectors(Card card, const std::vector<int> &sectors) {
  for (const int sector : sectors) {
    SetBlock(&card, Geometry::TrailerOf(sector), "5A5A5A5A5A5A FF0780 69 5A5A5A5A5A5A");
  }
  return card;
}

Bytes BlockOf(const Card &card, int block) {
  return Bytes(card.block(block), card.block(block) + 16);
}

TEST_F(CliWrites, QuietLeavesOutThePlanButNotWhatADryRunAsksFor) {
  Card changed = PatternCard();
  SetBlock(&changed, 6, "66666666666666666666666666666666");
  const std::string dump = Dumped(changed, "changed.bin");
  const std::string plan = "card A1 B2 C3 D4, dump " + dump +
                           " (1k, 64 blocks)\n"
                           "plan: write 1 block, 63 unchanged, 0 skipped\n"
                           "  write block 6 with key A\n";
  const std::string summary = "1 of 1 blocks written and verified\n";
  const struct {
    std::vector<std::string> options;
    std::string out;
    bool written;
  } kCases[] = {
      {{"--quiet"}, summary, true},
      {{}, plan + summary, true},
      {{"--quiet", "--dry-run"}, plan, false},
      {{"--dry-run"}, plan, false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    Serve(PatternCard());
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"restore", dump});
    const ToolRun run = Tool(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(BlockOf(CardNow(), 6), BlockOf(c.written ? changed : PatternCard(), 6));
  }
  // With --json, the plan's records go the same way; the summary stays.
  for (const bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run);
    Serve(PatternCard());
    std::vector<std::string> arguments = {"--quiet", "--json", "restore", dump};
    if (dry_run) arguments.push_back("--dry-run");
    const std::vector<json> lines = JsonLines(Tool(arguments).out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.size(), dry_run ? 2u : 1u);
    const json plan =
        json::parse(R"({"command":"restore","block":6,"action":"write","key_type":"A"})");
    EXPECT_EQ(lines.front() == plan, dry_run) << lines.front();
    EXPECT_EQ(lines.back()["planned"], 1) << lines.back();
    EXPECT_EQ(lines.back()["dry_run"], dry_run) << lines.back();
  }
  // Format and ndef format plan through the same steps.
  for (const std::vector<std::string> &command :
       {std::vector<std::string>{"format"}, std::vector<std::string>{"ndef", "format"}}) {
    SCOPED_TRACE(command.back());
    Serve(PatternCard());
    std::vector<std::string> arguments = {"--quiet"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    const ToolRun run = Tool(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(LinesOf(run.out).size(), 1u) << run.out;
    EXPECT_NE(run.out.find(" blocks written and verified\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

// Sectors 5 and 7 open with no key: each is said once, as a sector, with
// the number of keys tried, in every command that writes a card, dry run
// or not, quiet or not; their blocks are neither planned nor written.
TEST_F(CliWrites, ASectorNoKeyOpensIsNamedOnceAsASector) {
  const Card card = WithClosedSectors(PatternCard(), {5, 7});
  Card changed = PatternCard();
  SetBlock(&changed, 4, "44444444444444444444444444444444");
  const std::string dump = Dumped(changed, "changed.eml");
  const std::string dictionary = Temp("some.dic");
  // A key twice and keys the defaults hold: 19 distinct keys in all.
  WriteFile(dictionary,
            "A0A1A2A3A4A5\nB0B1B2B3B4B5\nD3F7D3F7D3F7\n4D3A99C351DD\n"
            "1A982C7E459A\n0123456789AB\n0123456789AB\n");
  const std::string said =
      "cmifare: sector 5: no key found (19 tried); left as it was\n"
      "cmifare: sector 7: no key found (19 tried); left as it was\n";
  const std::vector<std::vector<std::string>> kCommands = {
      {"restore", dump, "--dry-run"}, {"restore", dump}, {"--quiet", "restore", dump},
      {"format", "--dry-run"},        {"format"},        {"--quiet", "ndef", "format"}};
  for (const std::vector<std::string> &command : kCommands) {
    SCOPED_TRACE(testing::PrintToString(command));
    Serve(card);
    std::vector<std::string> arguments = command;
    arguments.insert(arguments.end(), {"-d", dictionary});
    const ToolRun run = Tool(arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
    for (const char *sector : {"sector 5: no key found", "sector 7: no key found"}) {
      const size_t first = run.err.find(sector);
      EXPECT_EQ(run.err.find(sector, first + 1), std::string::npos) << "twice:\n" << run.err;
    }
    for (const char *block : {"block 20", "block 23", "block 28", "block 31"}) {
      EXPECT_EQ(run.out.find(block), std::string::npos) << block << " in\n" << run.out;
    }
    const bool dry_run = command.back() == "--dry-run";
    if (!dry_run) {
      EXPECT_NE(run.out.find(" left as they were; no key found: sectors 5, 7\n"), std::string::npos)
          << run.out;
    }
    EXPECT_EQ(AnyWrite(), !dry_run);
    const Card &now = CardNow();
    for (int block = 20; block < 32; ++block) {
      if (Geometry::SectorOf(block) == 6) continue;
      EXPECT_EQ(BlockOf(now, block), BlockOf(card, block)) << block;
    }
  }
  EXPECT_EQ(KeysTriedOn(7).size(), 19u) << "the number said is the number tried";

  // The summary counts the blocks of the sectors left: 8 of a 1K card's.
  Serve(card);
  const ToolRun restore = Tool({"--quiet", "restore", dump, "-d", dictionary});
  EXPECT_EQ(
      restore.out,
      "1 of 1 blocks written and verified; 8 left as they were; no key found: sectors 5, 7\n");
  // A 4K card's large sector holds 16 blocks.
  Card four_k = Card::FactoryFresh(Size("4k"));
  SetBlock(&four_k, 4, "44444444444444444444444444444444");
  Serve(WithClosedSectors(four_k, {33}));
  const ToolRun large = Tool({"--quiet", "format", "--no-default", "-k", "FFFFFFFFFFFF"});
  EXPECT_EQ(large.status, 1);
  EXPECT_EQ(large.err, "cmifare: sector 33: no key found (1 tried); left as it was\n");
  EXPECT_EQ(large.out,
            "1 of 1 blocks written and verified; 16 left as they were; no key found: sector 33\n");
}

TEST_F(CliWrites, ASectorNoKeyOpensIsOneJsonRecord) {
  Card card = WithClosedSectors(PatternCard(), {7});
  SetBlock(&card, 15, "FFFFFFFFFFFF FF0780 00 FFFFFFFFFFFF");
  Card changed = PatternCard();
  SetBlock(&changed, 4, "44444444444444444444444444444444");
  const std::string dump = Dumped(changed, "changed.json");
  const struct {
    const char *option;
    const char *lines;
  } kCases[] = {
      {"--dry-run", R"json([
        {"command":"restore","block":4,"action":"write","key_type":"A"},
        {"command":"restore","block":15,"action":"skip",
         "reason":"sector trailer (--trailers to write it)"},
        {"command":"restore","error":"sector 7: no key found (1 tried); left as it was"},
        {"command":"restore","dry_run":true,"planned":1,"unchanged":58,"closed":[7]}])json"},
      {"--trailers", R"json([
        {"command":"restore","block":4,"action":"write","key_type":"A"},
        {"command":"restore","block":15,"action":"write","key_type":"A",
         "data":"FFFFFFFFFFFFFF078069FFFFFFFFFFFF"},
        {"command":"restore","error":"sector 7: no key found (1 tried); left as it was"},
        {"command":"restore","dry_run":false,"planned":2,"unchanged":58,"closed":[7],
         "written_and_verified":2,"left":{}}])json"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.option);
    Serve(card);
    const ToolRun run =
        Tool({"--json", "restore", dump, "--no-default", "-k", "FFFFFFFFFFFF", c.option});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(json(JsonLines(run.out)), json::parse(c.lines));
  }
  // Format's lines name format.
  Serve(card);
  for (const json &line : JsonLines(Tool({"--json", "format", "--dry-run"}).out)) {
    EXPECT_EQ(line["command"], "format") << line;
  }
}

// A restore onto a card whose UID is not the dump's says so, with both in
// full, before it writes; a dump of the same card, or one that does not
// hold block 0's UID, says nothing of it.
TEST_F(CliWrites, ARestoreOntoAnotherCardIsWarnedOfBeforeAnyWrite) {
  const uint8_t kOther4[] = {0x11, 0x22, 0x33, 0x44};
  const uint8_t kLong[] = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  const uint8_t kLongOther[] = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x67};
  const auto card_of = [](const uint8_t *uid, size_t length) {
    Card card = Card::FactoryFresh(Size("1k"), uid, length);
    SetBlock(&card, 6, "66666666666666666666666666666666");
    return card;
  };
  const std::string four = Dumped(card_of(kDefaultUid, 4), "four.json");
  const std::string seven = Dumped(card_of(kLong, 7), "seven.eml");
  std::string lines = ReadFile(seven);
  lines.replace(0, 32, std::string(32, '-'));
  WriteFile(Temp("no_block_0.eml"), lines);
  const std::string warning = "cmifare: dump " + four +
                              " holds the UID A1 B2 C3 D4, the card in the field 11 22 33 44: it "
                              "is another card's\n";
  const std::string long_warning = "cmifare: dump " + seven +
                                   " holds the UID 04 11 22 33 44 55 66, the card in the field "
                                   "04 11 22 33 44 55 67: it is another card's\n";
  const struct {
    Card card;
    std::string dump;
    std::string warning;  // empty: none
  } kCases[] = {
      {Card::FactoryFresh(Size("1k"), kOther4, 4), four, warning},
      {Card::FactoryFresh(Size("1k"), kLongOther, 7), seven, long_warning},
      {Card::FactoryFresh(), four, ""},
      {Card::FactoryFresh(Size("1k"), kLong, 7), seven, ""},
      {Card::FactoryFresh(Size("1k"), kLongOther, 7), Temp("no_block_0.eml"), ""},
      // Each UID at its own length, whichever is the longer.
      {Card::FactoryFresh(Size("1k"), kOther4, 4), seven,
       "cmifare: dump " + seven +
           " holds the UID 04 11 22 33 44 55 66, the card in the field 11 22 33 44: it is "
           "another card's\n"},
      {Card::FactoryFresh(Size("1k"), kLong, 7), four,
       "cmifare: dump " + four +
           " holds the UID A1 B2 C3 D4, the card in the field 04 11 22 33 44 55 66: it is "
           "another card's\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.dump + " " + c.warning);
    for (const bool dry_run : {true, false}) {
      Serve(c.card);
      std::vector<std::string> arguments = {"--quiet", "restore", c.dump};
      if (dry_run) arguments.push_back("--dry-run");
      const ToolRun run = Tool(arguments);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, c.warning);
    }
    EXPECT_EQ(BlockOf(CardNow(), 6), Hex("66666666666666666666666666666666"));
  }
  // Before the writes: here the first write is not kept, and its failure
  // comes after the warning.
  SimulatorOptions options;
  options.fault_every = 1;
  int number;
  ASSERT_TRUE(ParseFault("1:nowrite", &number, &options.periodic_fault));
  Serve(Card::FactoryFresh(Size("1k"), kOther4, 4), options);
  const ToolRun lost = Tool({"--quiet", "restore", four});
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.err.find(warning), 0u) << lost.err;
  EXPECT_NE(lost.err.find("block 6: read back differs"), std::string::npos) << lost.err;
}

// A bin file cannot mark what was not read: every sector it holds zeros
// for is said, a sector no key opened (trailer and all) first.
TEST_F(CliWrites, ABinDumpWarnsOfEverySectorItHoldsZerosFor) {
  const struct {
    std::vector<int> closed;
    std::string warning;
  } kCases[] = {
      {{7},
       "cmifare: sector 7: not read, so the bin file holds zeros for every block, its trailer "
       "included; an all-zero trailer, restored, blocks its sector for good\n"},
      {{0, 15},
       "cmifare: sectors 0, 15: not read, so the bin file holds zeros for every block, their "
       "trailers included; an all-zero trailer, restored, blocks its sector for good\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.warning);
    Serve(WithClosedSectors(PatternCard(), c.closed));
    const ToolRun run = Tool({"--quiet", "dump", Temp("closed.bin"), "--size", "1k"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.warning + "cmifare: use eml or json for a partial card: they mark "
                                       "what was not read\n"),
              std::string::npos)
        << run.err;
    const std::string bytes = ReadFile(Temp("closed.bin"));
    ASSERT_EQ(bytes.size(), 1024u);
    for (const int sector : c.closed) {
      EXPECT_EQ(bytes.substr(sector * 64, 64), std::string(64, '\0')) << sector;
    }
  }
  // A sector read in part still names what it lacks, after the sectors not
  // read; eml marks what was not read, and says nothing of zeros.
  Card card = WithClosedSectors(FieldCard(), {1, 7});
  SetBlock(&card, 19, "FFFFFFFFFFFF 7F0788 69 5A5A5A5A5A5A");  // key B hidden and unknown
  Serve(card);
  const ToolRun both = Tool({"--quiet", "dump", Temp("both.bin")});
  EXPECT_NE(both.err.find("cmifare: sectors 1, 7: not read, so the bin file holds zeros for every "
                          "block, their trailers included; an all-zero trailer, restored, blocks "
                          "its sector for good\n"
                          "cmifare: sector 4: the bin file holds zeros for key B, which were not "
                          "read; a restore cannot tell them from data\n"),
            std::string::npos)
      << both.err;
  // Sector 7's trailer refused after its data blocks were read (key B is
  // readable, so no other key reads it again).
  Serve(PatternCard());
  ASSERT_EQ(Tool({"--quiet", "dump", Temp("probe.eml")}).status, 0);
  const std::vector<int> reads = ReadsOf(31);
  ASSERT_EQ(reads.size(), 1u);
  SimulatorOptions refusals;
  refusals.faults[reads[0]].push_back(Fault{Fault::kResult, 6, {}});
  Serve(PatternCard(), refusals);
  const ToolRun trailer = Tool({"--quiet", "dump", Temp("trailer.bin")});
  EXPECT_EQ(trailer.status, 1);
  EXPECT_NE(trailer.err.find("cmifare: sector 7: the bin file holds zeros for the trailer, which "
                             "were not read; an all-zero trailer, restored, blocks its sector for "
                             "good\n"),
            std::string::npos)
      << trailer.err;
  Serve(card);
  const ToolRun eml = Tool({"--quiet", "dump", Temp("both.eml")});
  EXPECT_EQ(eml.status, 1);
  EXPECT_EQ(eml.err.find("holds zeros"), std::string::npos) << eml.err;
}

// The plan opens the card with the keys in the dump's trailers, and picks
// for each write the key the card's access bits let write what changes.
TEST_F(CliWrites, RestorePlansWithTheDumpsKeysAndTheRightsOfTheCard) {
  Card card = PatternCard();
  SetBlock(&card, 11, "5A5A5A5A5A5A FF0780 69 6B6B6B6B6B6B");  // keys of its own
  SetBlock(&card, 15, "A0A1A2A3A4A5 7F0788 69 B0B1B2B3B4B5");  // code 011: key B writes it
  SetBlock(&card, 19, "FFFFFFFFFFFF 787788 69 7C7C7C7C7C7C");  // code 100: key B writes data
  Card dumped = card;
  SetBlock(&dumped, 8, "88888888888888888888888888888888");
  SetBlock(&dumped, 15, "A0A1A2A3A4A5 7F0788 69 C0C1C2C3C4C5");  // key B alone changes
  SetBlock(&dumped, 16, "16161616161616161616161616161616");
  Serve(dumped);
  ASSERT_EQ(
      Tool({"--quiet", "dump", Temp("own_keys.json"), "-k", "5A5A5A5A5A5A", "-k", "C0C1C2C3C4C5"})
          .status,
      1)
      << "key B of sector 4 hidden";
  Serve(card);
  const ToolRun run =
      Tool({"restore", Temp("own_keys.json"), "--trailers", "--no-default", "-k", "B0B1B2B3B4B5"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("  write block 8 with key A\n"
                         "  write block 15 with key B: key A A0A1A2A3A4A5, access bits 7F0788, "
                         "user byte 69, key B C0C1C2C3C4C5\n"
                         "  skip  block 16: access bits of sector 4 (code 100) let key B write "
                         "block 16; that key was not found\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(BlockOf(CardNow(), 8), BlockOf(dumped, 8));
  EXPECT_EQ(BlockOf(CardNow(), 15), BlockOf(dumped, 15));
  EXPECT_EQ(BlockOf(CardNow(), 16), BlockOf(card, 16));
}

// A write the card refuses is said as it happens, and the rest go on.
TEST_F(CliWrites, AWriteTheCardRefusesIsSaidAndTheRestGoOn) {
  const std::string dump = Dumped(PatternCard(), "pattern.bin");
  Serve(Card::FactoryFresh());
  ASSERT_EQ(Tool({"--quiet", "restore", dump, "--dry-run"}).status, 0);
  // The walk as in the dry run, then sector 0 opened, then block 1 written.
  SimulatorOptions options;
  options.faults[static_cast<int>(CommandsSeen().size()) + 2].push_back(
      Fault{Fault::kResult, 6, {}});
  Serve(Card::FactoryFresh(), options);
  const ToolRun run = Tool({"--quiet", "restore", dump});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "cmifare: block 1: refused by the card (the access bits forbid it, result "
            "byte 6)\n");
  EXPECT_EQ(run.out,
            "46 of 47 blocks written and verified; 1 left as they were; a write that failed: "
            "block 1\n");
  EXPECT_EQ(BlockOf(CardNow(), 2), BlockOf(PatternCard(), 2));
}

// --sectors: the plan's head names the sectors in scope, and the others
// are nowhere in the plan or the summary, not even a closed one.
TEST_F(CliWrites, RestoreAndFormatKeepToTheSectorsGiven) {
  Card changed = PatternCard();
  for (const int block : {4, 8, 20}) SetBlock(&changed, block, "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD");
  const std::string dump = Dumped(changed, "changed.bin");
  const Card card = WithClosedSectors(PatternCard(), {3, 7});
  Serve(card);
  const ToolRun restore =
      Tool({"restore", dump, "--sectors", "1,3-5", "--no-default", "-k", "FFFFFFFFFFFF"});
  EXPECT_EQ(restore.status, 1) << "sector 3 left";
  EXPECT_EQ(restore.out, "card A1 B2 C3 D4, dump " + dump +
                             " (1k, 64 blocks); sectors 1, 3, 4, 5 only\n"
                             "plan: write 2 blocks, 10 unchanged, 0 skipped\n"
                             "  write block 4 with key A\n"
                             "  write block 20 with key A\n"
                             "2 of 2 blocks written and verified; 4 left as they were; no key "
                             "found: sector 3\n");
  EXPECT_NE(restore.err.find("cmifare: sector 3: no key found (1 tried); left as it was\n"),
            std::string::npos)
      << restore.err;
  EXPECT_EQ(restore.err.find("sector 7"), std::string::npos) << restore.err;
  EXPECT_EQ(BlockOf(CardNow(), 4), BlockOf(changed, 4));
  EXPECT_EQ(BlockOf(CardNow(), 20), BlockOf(changed, 20));
  EXPECT_EQ(BlockOf(CardNow(), 8), BlockOf(card, 8)) << "sector 2 is out of scope";

  Serve(card);
  const ToolRun format = Tool({"--json", "format", "--sectors", "2"});
  EXPECT_EQ(format.status, 0) << format.err;
  const std::vector<json> lines = JsonLines(format.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), json::parse(R"({"command":"format","dry_run":false,"planned":3,
                                          "unchanged":1,"closed":[],"written_and_verified":3,
                                          "left":{}})"));
  const Card fresh = Card::FactoryFresh();
  for (int block = 0; block < 64; ++block) {
    const bool formatted = Geometry::SectorOf(block) == 2;
    EXPECT_EQ(BlockOf(CardNow(), block), BlockOf(formatted ? fresh : card, block)) << block;
  }
}

// Block 0 is written (with --force) in the layout of the card's own UID,
// as its seek gives it: a 7-byte UID has no check byte, and a block 0
// laid out for the other length is refused before any write.
TEST_F(CliWrites, BlockZeroIsWrittenInTheLayoutOfTheCardsUid) {
  const uint8_t uid[7] = {0x04, 0xA1, 0xB2, 0xC3, 0xE4, 0xE5, 0xF6};
  const Card seven = Card::FactoryFresh(Size("1k"), uid, 7);
  const std::string seven_layout = "04A1B2C3E4E5F6084400000000000099";
  const std::string four_layout = "A1B2C3D4040804000000000000000099";
  const struct {
    Card card;
    std::string data;
    std::string refusal;  // empty: the write goes to the card
  } kCases[] = {
      {seven, seven_layout, ""},
      {seven, four_layout,
       "cmifare: not written: block 0: the card's UID is 7 bytes, and byte 8 is no ATQA of a "
       "7-byte UID (bits 7 and 6 must be 01): a card with this block 0 would not answer\n"},
      {Card::FactoryFresh(), seven_layout,
       "cmifare: not written: block 0: byte 4 is not the check byte of the UID (XOR of bytes 0 "
       "to 3): a card with this block 0 would not answer\n"},
      {Card::FactoryFresh(), four_layout, ""},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.data + " onto a UID of " + std::to_string(c.card.uid_length));
    Serve(c.card);
    const ToolRun run = Tool({"write", "0", c.data, "-k", "a:FFFFFFFFFFFF", "--force"});
    // The simulated card, like most, holds its block 0 read-only.
    EXPECT_EQ(run.status, 1);
    if (c.refusal.empty()) {
      EXPECT_EQ(run.err.find("not written: block 0:"), std::string::npos) << run.err;
      EXPECT_TRUE(AnyWrite()) << run.err;
    } else {
      EXPECT_EQ(run.err, c.refusal);
      EXPECT_FALSE(AnyWrite());
    }
  }
}

// A trailer key the dump does not hold is the card's own: the plan says
// so, the summary names the trailer, and the run fails, whether the
// trailer is written or already as the dump has it; a dry run fails too.
TEST_F(CliWrites, AKeyTheDumpDoesNotHoldIsTheCardsOwnAndFailsTheRestore) {
  std::string lines = ReadFile(Dumped(Card::FactoryFresh(), "fresh.eml"));
  const size_t block7 = 7 * 33;  // 32 hex digits and a newline a block
  const struct {
    const char *trailer;  // the dump's block 7
    const char *planned;
    const char *summary;
  } kCases[] = {
      {"FFFFFFFFFFFF7F078869------------",
       "  write block 7 with key A: key A FFFFFFFFFFFF, access bits 7F0788, user byte 69, key B "
       "FFFFFFFFFFFF (the card's: the dump does not hold key B)\n",
       "1 of 1 blocks written and verified; key B the card's, not the dump's: block 7\n"},
      {"------------7F078869FFFFFFFFFFFF",
       "  write block 7 with key A: key A FFFFFFFFFFFF (the card's: the dump does not hold key "
       "A), access bits 7F0788, user byte 69, key B FFFFFFFFFFFF\n",
       "1 of 1 blocks written and verified; key A the card's, not the dump's: block 7\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.trailer);
    lines.replace(block7, 32, c.trailer);
    WriteFile(Temp("unknown_key.eml"), lines);
    const std::vector<std::string> restore = {"restore", Temp("unknown_key.eml"), "--trailers"};
    Serve(Card::FactoryFresh());
    std::vector<std::string> dry_run = restore;
    dry_run.push_back("--dry-run");
    const ToolRun planned = Tool(dry_run);
    EXPECT_EQ(planned.status, 1) << planned.err;
    EXPECT_NE(planned.out.find(c.planned), std::string::npos) << planned.out;
    const ToolRun run = Tool(restore);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find(c.planned + std::string(c.summary)), std::string::npos) << run.out;
    const Card restored = CardNow();
    EXPECT_EQ(BlockOf(restored, 7), Hex("FFFFFFFFFFFF 7F0788 69 FFFFFFFFFFFF"));
    // Now the card holds what the dump holds of the trailer: nothing to write.
    Serve(restored);
    const ToolRun again = Tool(restore);
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_EQ(again.out.substr(again.out.find("plan:")),
              "plan: write 0 blocks, 64 unchanged, 0 skipped\n0 of 0 " +
                  std::string(c.summary).substr(7));
  }
  // Where the card hides its own key B too, no byte stands in for it.
  lines.replace(block7, 32, kCases[0].trailer);
  WriteFile(Temp("unknown_key.eml"), lines);
  Card hidden = Card::FactoryFresh();
  SetBlock(&hidden, 7, "FFFFFFFFFFFF 7F0788 69 C0FFEE123456");
  Serve(hidden);
  const ToolRun run = Tool({"restore", Temp("unknown_key.eml"), "--trailers"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("  skip  block 7: a key not in the dump, nor known on the card\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(BlockOf(CardNow(), 7), BlockOf(hidden, 7));
}

// A block written whose read-back every key is refused is not verified,
// and not said to be.
TEST_F(CliWrites, AWriteNoKeyMayReadBackIsNotVerified) {
  const std::vector<std::string> write = {"write", "4", "44444444444444444444444444444444", "-k",
                                          "a:FFFFFFFFFFFF"};
  Serve(Card::FactoryFresh());
  ASSERT_EQ(Tool(write).status, 0);
  const std::vector<int> reads = ReadsOf(4);
  ASSERT_FALSE(reads.empty());
  SimulatorOptions options;
  for (const int number : reads) options.faults[number].push_back(Fault{Fault::kResult, 6, {}});
  Serve(Card::FactoryFresh(), options);
  const ToolRun run = Tool(write);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "cmifare: block 4: written, but no known key may read it back: not verified\n");
}

// Whole sectors a dump does not hold are said once, as runs of sectors, in
// the plan and in the summary; not block by block.
TEST_F(CliWrites, SectorsTheDumpDoesNotHoldAreSaidOnceAsSectors) {
  const struct {
    const char *size;
    const char *sectors;  // dumped
    int held, skipped;    // blocks
    std::string unread;
  } kCases[] = {
      {"1k", "3", 4, 60, "sectors 0 to 2, 4 to 15"},
      {"1k", "0,3,15", 12, 52, "sectors 1 to 2, 4 to 14"},
      {"1k", "0-14", 60, 4, "sector 15"},
      {"4k", "33", 16, 240, "sectors 0 to 32, 34 to 39"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.sectors);
    const Card card = Card::FactoryFresh(Size(c.size));
    Serve(card);
    ASSERT_EQ(Tool({"--quiet", "dump", Temp("part.bin"), "--sectors", c.sectors}).status, 0);
    const std::string plan = "plan: write 0 blocks, " + std::to_string(c.held) + " unchanged, " +
                             std::to_string(c.skipped) + " skipped\n  skip  " + c.unread +
                             ": not in the dump\n";
    const ToolRun dry_run = Tool({"restore", Temp("part.bin"), "--trailers", "--dry-run"});
    EXPECT_EQ(dry_run.status, 1) << dry_run.err;
    EXPECT_EQ(dry_run.out.substr(dry_run.out.find('\n') + 1), plan);
    const ToolRun run = Tool({"restore", Temp("part.bin"), "--trailers"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out.substr(run.out.find('\n') + 1),
              plan + "0 of 0 blocks written and verified; " + std::to_string(c.skipped) +
                  " left as they were; not in the dump: " + c.unread + "\n");
  }
}

// A write the card acknowledges but does not store is caught by its
// read-back, a trailer's too (its keys the same, only its bits new); the
// blocks after it are named as not written.
TEST_F(CliWrites, AWriteTheCardDidNotStoreIsNotVerified) {
  const std::string sector_data =
      std::string(32, '4') + std::string(32, '5') + std::string(32, '6');
  const struct {
    std::vector<std::string> write;
    const char *lost;  // the write not stored
    std::string err;
  } kCases[] = {
      {{"write", "7", "FFFFFFFFFFFF7F078869FFFFFFFFFFFF", "-k", "a:FFFFFFFFFFFF"},
       "FF 36 07",
       "cmifare: block 7: read back differs: wrote 00 00 00 00 00 00 7F 07 88 69 00 00 00 00 00 "
       "00, the card holds 00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF\n"},
      {{"--sector", "1", "write", sector_data, "-k", "a:FFFFFFFFFFFF"},
       "FF 36 05",
       "cmifare: block 5: read back differs: wrote 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 "
       "55"
       ", the card holds 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
       "cmifare: block 6 not written\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.lost);
    Serve(Card::FactoryFresh());
    ASSERT_EQ(Tool(c.write).status, 0);
    const std::vector<std::string> commands = CommandsSeen();
    const auto write = std::find_if(
        commands.begin(), commands.end(),
        [&](const std::string &command) { return command.find(c.lost) != std::string::npos; });
    ASSERT_NE(write, commands.end());
    SimulatorOptions options;
    options.faults[static_cast<int>(write - commands.begin()) + 1] = {
        Fault{Fault::kNoWrite, 0, {}}};
    Serve(Card::FactoryFresh(), options);
    const ToolRun run = Tool(c.write);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(BlockOf(CardNow(), 7), BlockOf(Card::FactoryFresh(), 7));
  }
}

}  // namespace
