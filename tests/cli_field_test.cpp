// The tool where the field is hard on it: writes the module acknowledges
// and drops, keys that change under a trailer write, sectors whose blocks
// need different keys, a silent or hung-up line, and output a pipe must see
// at once. Each behaviour here is one a user would suffer, passing as
// success, if it broke.
#include <gtest/gtest.h>

#include "support/cli_fixture.h"

namespace {

SimulatorOptions EveryCommand(const char *fault) {
  SimulatorOptions options;
  options.fault_every = 1;
  int number;
  EXPECT_TRUE(ParseFault(std::string("1:") + fault, &number, &options.periodic_fault)) << fault;
  return options;
}

Bytes BlockOf(const Card &card, int block) {
  return Bytes(card.block(block), card.block(block) + 16);
}

TEST_F(Cli, RestoreComparesEveryByteOfABlock) {
  const Card dumped = PatternCard();
  Serve(dumped);
  ASSERT_EQ(Tool({"--quiet", "dump", Temp("pattern.bin")}).status, 0);
  for (const int byte : {0, 7, 15}) {
    SCOPED_TRACE(byte);
    Card card = dumped;
    card.block(6)[byte] ^= 0x01;
    Serve(card);
    const ToolRun restore = Tool({"restore", Temp("pattern.bin")});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_NE(restore.out.find("plan: write 1 block, 63 unchanged, 0 skipped\n"
                               "  write block 6 with key A\n"),
              std::string::npos)
        << restore.out;
    EXPECT_EQ(BlockOf(CardNow(), 6), BlockOf(dumped, 6));
  }
}

TEST_F(Cli, RestoreWhoseWritesAllFailExitsOne) {
  const Card dumped = PatternCard();
  Serve(dumped);
  ASSERT_EQ(Tool({"--quiet", "dump", Temp("pattern.eml")}).status, 0);
  const Card fresh = Card::FactoryFresh();
  Serve(fresh, EveryCommand("nowrite"));
  const ToolRun restore = Tool({"--quiet", "restore", Temp("pattern.eml")});
  EXPECT_EQ(restore.status, 1) << restore.out;
  EXPECT_NE(restore.out.find("0 of 47 blocks written and verified; 47 left as they were"),
            std::string::npos)
      << restore.out;
  EXPECT_NE(restore.err.find("block 1: read back differs"), std::string::npos) << restore.err;
  EXPECT_EQ(Bytes(CardNow().bytes, CardNow().bytes + 1024), Bytes(fresh.bytes, fresh.bytes + 1024));
}

TEST_F(Cli, BlocksOfOneSectorThatNeedKeyAAndKeyBAreBothRestored) {
  // Sector 1: block 4 written by either key, block 5 by key B alone (code
  // 100), the trailer by key B (code 011); key A is tried first.
  Card card = Card::FactoryFresh();
  SetBlock(&card, 7, "A0A1A2A3A4A5 7D2788 69 B0B1B2B3B4B5");
  Card dumped = card;
  SetBlock(&dumped, 4, "44444444444444444444444444444444");
  SetBlock(&dumped, 5, "55555555555555555555555555555555");
  Serve(dumped);
  ASSERT_EQ(
      Tool({"--quiet", "dump", Temp("two_keys.json"), "-k", "A0A1A2A3A4A5", "-k", "B0B1B2B3B4B5"})
          .status,
      0);
  Serve(card);
  const ToolRun restore = Tool({"restore", Temp("two_keys.json")});
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_NE(restore.out.find("  write block 4 with key A\n  write block 5 with key B\n"),
            std::string::npos)
      << restore.out;
  EXPECT_NE(restore.out.find("2 of 2 blocks written and verified"), std::string::npos)
      << restore.out;
  EXPECT_EQ(BlockOf(CardNow(), 4), BlockOf(dumped, 4));
  EXPECT_EQ(BlockOf(CardNow(), 5), BlockOf(dumped, 5));
}

TEST_F(Cli, TrailerWritesAreReadBackWithTheKeysTheyNowHold) {
  // Acknowledged and dropped: only the user byte would have changed.
  Serve(Card::FactoryFresh(), EveryCommand("nowrite"));
  const ToolRun dropped =
      Tool({"write", "7", "FFFFFFFFFFFFFF07806AFFFFFFFFFFFF", "-k", "a:FFFFFFFFFFFF"});
  EXPECT_EQ(dropped.status, 1);
  EXPECT_NE(dropped.err.find("block 7: read back differs"), std::string::npos) << dropped.err;

  const struct {
    const char *trailer;  // before
    const char *key;      // that writes
    const char *written;  // new key A, access bits and user byte, key B
  } kCases[] = {
      // Key B readable after the write: the new key A reads back.
      {"FFFFFFFFFFFF FF0780 69 FFFFFFFFFFFF", "a:FFFFFFFFFFFF", "A1A1A1A1A1A1FF078069B2B2B2B2B2B2"},
      // Key B secret, and the one that wrote: the new key B reads back.
      {"A0A1A2A3A4A5 7F0788 69 B0B1B2B3B4B5", "b:B0B1B2B3B4B5", "A1A1A1A1A1A17F078869B2B2B2B2B2B2"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.written);
    Card card = Card::FactoryFresh();
    SetBlock(&card, 7, c.trailer);
    Serve(card);
    const ToolRun write = Tool({"--allow-irreversible", "write", "7", c.written, "-k", c.key});
    EXPECT_EQ(write.status, 0) << write.err;
    EXPECT_EQ(write.out, "block 7 written and verified\n");
    EXPECT_EQ(BlockOf(CardNow(), 7), Hex(c.written));
  }
}

TEST_F(Cli, ReadWithKeyBOnASectorOnlyKeyBMayRead) {
  Serve(FieldCard());
  const ToolRun key_b = Tool({"read", "36", "-k", "b:1A982C7E459A"});
  EXPECT_EQ(key_b.status, 0) << key_b.err;
  EXPECT_EQ(key_b.out,
            "block 36: 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F  |@ABCDEFGHIJKLMNO|\n");
  const ToolRun key_a = Tool({"read", "36", "-k", "a:4D3A99C351DD"});
  EXPECT_EQ(key_a.status, 1);
  EXPECT_EQ(key_a.out, "");
}

TEST_F(Cli, TrailersNameTheirBlockGroupsInOrder) {
  const struct {
    const char *size;
    const char *block;
    std::vector<std::string> labels;
  } kCases[] = {
      {"1k", "11", {"  block 8 ", "  block 9 ", "  block 10 ", "  block 11 "}},
      {"4k", "143", {"  block 128-132 ", "  block 133-137 ", "  block 138-142 ", "  block 143 "}},
      {"4k", "255", {"  block 240-244 ", "  block 245-249 ", "  block 250-254 ", "  block 255 "}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.block);
    Serve(Card::FactoryFresh(Size(c.size)));
    const ToolRun read = Tool({"--size", c.size, "read", c.block});
    ASSERT_EQ(read.status, 0) << read.err;
    std::vector<std::string> labels;
    for (const std::string &line : LinesOf(read.out)) {
      if (line.rfind("  block ", 0) == 0) labels.push_back(line.substr(0, line.find(' ', 8) + 1));
    }
    EXPECT_EQ(labels, c.labels) << read.out;
  }
}

class CliLeavingCard : public Cli {
 protected:
  // The number (from 1) of the first command with `code` ("FF 35 22": the
  // read of block 34) in a dump of `card`.
  int CommandOfDump(const Card &card, const std::string &code) {
    Serve(card);
    EXPECT_EQ(Tool({"--quiet", "dump", Temp("whole.eml")}).status, 0);
    const std::vector<std::string> commands = CommandsSeen();
    for (size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].find(code) != std::string::npos) return static_cast<int>(i) + 1;
    }
    ADD_FAILURE() << "no command " << code;
    return 1;
  }
  // From command `from` on, the module finds no card: result 0 to all.
  static SimulatorOptions GoneFrom(int from) {
    SimulatorOptions options;
    for (int number = from; number < from + 400; ++number) {
      options.faults[number] = {Fault{Fault::kResult, 0, {}}};
    }
    return options;
  }
};

TEST_F(CliLeavingCard, DumpKeepsTheConfirmedBlocksAndMarksTheRestUnread) {
  // The card leaves at the read of block 34: blocks 32 and 33 were read,
  // but never confirmed, so they are not kept.
  const Card card = PatternCard();
  const int gone = CommandOfDump(card, "FF 35 22");
  Serve(card, GoneFrom(gone));
  const std::string eml = Temp("left.eml");
  const ToolRun run = Tool({"dump", eml});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "32 of 64 blocks read into " + eml + " (eml, 1k)\n");
  EXPECT_NE(run.err.find("cmifare: block 34: no card in the field\n"
                         "cmifare: partial dump: the card left the field, so " +
                         eml +
                         " holds only the 32 blocks read before it; the rest are marked unread\n"
                         "cmifare: sectors 8 to 15: not read whole before the card left the "
                         "field\n"),
            std::string::npos)
      << run.err;
  const std::vector<std::string> lines = LinesOf(ReadFile(eml));
  ASSERT_EQ(lines.size(), 64u);
  for (int block = 0; block < 32; ++block) {
    EXPECT_EQ(lines[block], BlockDigits(card, block)) << "block " << block;
  }
  for (int block = 32; block < 64; ++block) {
    EXPECT_EQ(lines[block], std::string(32, '-')) << "block " << block;
  }

  Serve(card, GoneFrom(gone));
  const std::string json_path = Temp("left.json");
  const std::vector<json> records = JsonLines(Tool({"--json", "dump", json_path}).out);
  ASSERT_FALSE(records.empty());
  const json &summary = records.back();
  EXPECT_EQ(summary["blocks_read"], 32);
  EXPECT_EQ(summary["card_left"], true);
  EXPECT_EQ(summary["line_failed"], false);
  EXPECT_EQ(summary["missing"]["8"], "not read whole before the card left the field");
  EXPECT_EQ(json::parse(ReadFile(json_path))["blocks"]["31"], BlockDigits(card, 31));
}

TEST_F(CliLeavingCard, ACardGoneBeforeAnyBlockWasConfirmedWritesNoFile) {
  const Card card = PatternCard();
  Serve(card, GoneFrom(CommandOfDump(card, "FF 35 01")));
  const std::string eml = Temp("none.eml");
  const ToolRun run = Tool({"dump", eml});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("cmifare: block 1: no card in the field\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("partial dump"), std::string::npos) << run.err;
  EXPECT_EQ(access(eml.c_str(), F_OK), -1) << "a file was left";
}

TEST_F(Cli, WithNoCardReadAndValueNameNoKey) {
  const struct {
    std::vector<std::string> arguments;
    const char *err;
  } kCases[] = {
      {{"read", "4"}, "cmifare: block 4: no card in the field\n"},
      {{"read", "4", "-k", "b:FFFFFFFFFFFF"}, "cmifare: block 4: no card in the field\n"},
      {{"value", "5"}, "cmifare: block 5: no card in the field\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    Serve(PatternCard(), EveryCommand("result=0"));  // no card in the field
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(Cli, SilentLineEndsReadWithinSecondsExitThree) {
  Serve(Card::FactoryFresh(), EveryCommand("noreply"));
  const ToolRun read = Tool({"read", "4"});
  EXPECT_EQ(read.status, 3);
  EXPECT_NE(read.err.find("no reply from the reader module"), std::string::npos) << read.err;
  EXPECT_LT(read.seconds, 15) << "gave up after the session's retries";
  EXPECT_EQ(read.out, "");
}

TEST_F(Cli, HangUpIsNeitherSpunOnNorWaitedOutForLong) {
  const std::string node = Temp("hangup_node");
  SimulatorProgram simulator({"--node", node, "--fault", "3:hangup"});
  ASSERT_TRUE(simulator.ready());
  const ToolRun read =
      RunTool(CMIFARE_TOOL_COMMAND, {"--device", node, "read", "4", "-k", "a:FFFFFFFFFFFF"});
  EXPECT_EQ(read.status, 3) << read.err;
  EXPECT_LT(read.seconds, 15);
  // A loop on a dead line burns its whole run; waiting costs next to nothing.
  EXPECT_LT(read.cpu_seconds, 0.3 * read.seconds + 0.5)
      << read.cpu_seconds << " s of CPU in " << read.seconds << " s";
}

TEST_F(Cli, StandardOutputReachesAPipeAtOnce) {
  // The plan is printed; then the module falls silent on the writes, and
  // the tool waits out its retries: the plan must not wait with it.
  const Card dumped = PatternCard();
  Serve(dumped);
  ASSERT_EQ(Tool({"--quiet", "dump", Temp("pattern.bin")}).status, 0);
  const Card fresh = Card::FactoryFresh();
  Serve(fresh);
  ASSERT_EQ(Tool({"--quiet", "restore", Temp("pattern.bin"), "--dry-run"}).status, 0);
  const int reads = static_cast<int>(CommandsSeen().size());
  SimulatorOptions options;
  for (int command = reads + 1; command <= reads + 40; ++command) {
    options.faults[command].push_back(Fault{Fault::kNoReply, 0, {}});
  }
  Serve(fresh, options);
  const ToolRun restore = Tool({"restore", Temp("pattern.bin")});
  EXPECT_EQ(restore.status, 3) << restore.err;
  EXPECT_EQ(restore.out.rfind("card A1 B2 C3 D4", 0), 0u) << restore.out;
  ASSERT_GE(restore.first_out, 0);
  EXPECT_GT(restore.seconds - restore.first_out, 1.0)
      << "the plan came " << restore.seconds - restore.first_out << " s before the exit";
}

}  // namespace
