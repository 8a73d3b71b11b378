// The tool on a line that falls one reply out of step: a module that
// answers a command with the reply before and sends its own with the next
// one, or sends a copy of a reply before or after the true one, each in a
// read of its own. Wherever it falls, a dump, a restore's reading of the
// card and a format's plan never take one block's data for another's: the
// tool exits 0 only with every block as the card holds it.
#include <stdio.h>

#include <gtest/gtest.h>

#include "support/cli_fixture.h"

namespace {

SimulatorOptions At(int command, const std::string &fault) {
  SimulatorOptions options;
  int number;
  Fault parsed;
  EXPECT_TRUE(ParseFault(std::to_string(command) + ":" + fault, &number, &parsed)) << fault;
  options.faults[command].push_back(parsed);
  return options;
}

std::string Bytes(const Card &card) {
  return std::string(card.bytes, card.bytes + card.geometry.size());
}

// A 4K card with data of its own in every data block, no two alike.
Card PatternCard4K() {
  Card card = Card::FactoryFresh(Size("4k"));
  for (int block = 1; block < 256; ++block) {
    if (Geometry::IsTrailer(block)) continue;
    for (int i = 0; i < 16; ++i) card.block(block)[i] = static_cast<uint8_t>(block * 7 + i);
  }
  return card;
}

class LineShift : public Cli {
 protected:
  // The numbers of the commands that read a block, in a clean run of the
  // tool with `arguments` on `card`, which exits with `status`.
  std::vector<int> ReadsOf(const Card &card, const std::vector<std::string> &arguments,
                           int status = 0) {
    Serve(card);
    const ToolRun run = Tool(arguments);
    EXPECT_EQ(run.status, status) << run.err;
    std::vector<int> reads;
    const std::vector<std::string> commands = CommandsSeen();
    for (size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].find("FF 35") != std::string::npos) reads.push_back(static_cast<int>(i + 1));
    }
    return reads;
  }

  // A dump of `card` with `fault` at command `at`: exit 0, every block as
  // the card holds it.
  void ExpectWholeDump(const Card &card, int at, const std::string &fault) {
    SCOPED_TRACE(fault + " at command " + std::to_string(at));
    Serve(card, At(at, fault));
    const std::string path = Temp("shifted.bin");
    remove(path.c_str());
    const ToolRun run = Tool({"--quiet", "dump", path});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(path), Bytes(card)) << run.err;
  }

  // Shifts the replies at each of the reads from `first` to `last` of a
  // 1K dump (counted from 0).
  void SweepReads(size_t first, size_t last) {
    const Card card = PatternCard();
    const std::vector<int> reads = ReadsOf(card, {"--quiet", "dump", Temp("clean.bin")});
    ASSERT_EQ(reads.size(), 64u);
    for (size_t read = first; read <= last; ++read) ExpectWholeDump(card, reads[read], "shift=5");
  }
};

// Every read of a 1K dump, in four parts that run side by side: about a
// second a position, spent mostly waiting for the line to go quiet.
TEST_F(LineShift, AtEachReadOfSectorsZeroToThree) {
  SweepReads(0, 15);
}
TEST_F(LineShift, AtEachReadOfSectorsFourToSeven) {
  SweepReads(16, 31);
}
TEST_F(LineShift, AtEachReadOfSectorsEightToEleven) {
  SweepReads(32, 47);
}
TEST_F(LineShift, AtEachReadOfSectorsTwelveToFifteen) {
  SweepReads(48, 63);
}

TEST_F(LineShift, AtTheEdgesOfA4KCardsSmallAndLargeSectors) {
  const Card card = PatternCard4K();
  const std::vector<int> reads = ReadsOf(card, {"--quiet", "dump", Temp("clean4k.bin")});
  ASSERT_EQ(reads.size(), 256u);
  // The first, a middle and the last read of the small sectors (blocks
  // 0..127), then of the large ones.
  for (const size_t read : {0, 65, 127, 128, 190, 255}) {
    for (const char *fault : {"shift", "shift=5"}) ExpectWholeDump(card, reads[read], fault);
  }
}

TEST_F(LineShift, ACopyBeforeOrAfterTheReplyAtAnyPause) {
  const Card card = PatternCard();
  const std::vector<int> reads = ReadsOf(card, {"--quiet", "dump", Temp("clean.bin")});
  ASSERT_EQ(reads.size(), 64u);
  for (const char *fault : {"stale=1", "stale=5", "stale=20", "twice=1", "twice=5", "twice=20"}) {
    ExpectWholeDump(card, reads[21], fault);  // block 21, in the middle of sector 5
  }
}

TEST_F(LineShift, ARestoreNeverTakesACopyOfTheBlockBeforeForABlockUnchanged) {
  // Blocks 4 and 5 of the card hold what the dump has in 5 and 4: a copy
  // of block 4's reply taken for block 5 would make block 5 look restored.
  Card dumped = PatternCard();
  Card card = dumped;
  std::copy_n(dumped.block(5), 16, card.block(4));
  std::copy_n(dumped.block(4), 16, card.block(5));
  std::copy_n(dumped.block(4), 16, dumped.block(5));
  Serve(dumped);
  ASSERT_EQ(Tool({"--quiet", "dump", Temp("restored.bin")}).status, 0);
  const std::vector<int> reads = ReadsOf(card, {"--quiet", "dump", Temp("card.bin")});
  for (const char *fault : {"shift", "shift=5"}) {
    SCOPED_TRACE(fault);
    // The restore reads the card as the dump did before it writes.
    Serve(card, At(reads[5], fault));
    const ToolRun run = Tool({"--quiet", "restore", Temp("restored.bin")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Bytes(CardNow()), Bytes(dumped)) << run.out << run.err;
  }
}

TEST_F(LineShift, AFormatPlansFromWhatTheCardHolds) {
  // Block 4 is zero already, block 5 is not: a copy of block 4's reply
  // taken for block 5 would leave it as it is.
  Card card = PatternCard();
  SetBlock(&card, 4, "00000000000000000000000000000000");
  SetBlock(&card, 11, "A0A1A2A3A4A5 787788 69 B0B1B2B3B4B5");
  Serve(card);
  const std::string dictionary = Temp("format.dic");
  WriteFile(dictionary, "A0A1A2A3A4A5\nB0B1B2B3B4B5\n");
  const std::vector<int> reads =
      ReadsOf(card, {"--quiet", "format", "--dry-run", "-d", dictionary});
  ASSERT_FALSE(reads.empty());
  for (const int read : {reads.front(), reads[reads.size() / 2], reads.back()}) {
    SCOPED_TRACE(read);
    Serve(card, At(read, "shift=5"));
    const ToolRun run = Tool({"--quiet", "format", "-d", dictionary});
    EXPECT_EQ(run.status, 0) << run.err;
    const Card now = CardNow();
    const Card factory = Card::FactoryFresh();
    EXPECT_EQ(Bytes(now), Bytes(factory)) << run.out << run.err;
  }
}

TEST_F(LineShift, ABlockTakenFromAnotherBlocksReplyIsLeftUnreadWhenTheCardRefusesIt) {
  // Block 5 is no key's to read (group 1 of sector 1: code 111). Its read
  // gets block 4's reply, and its own refusal comes as the answer to block
  // 6's read, or with it: neither block may keep what came.
  Card card = PatternCard();
  SetBlock(&card, 7, "FFFFFFFFFFFF DD25A2 69 FFFFFFFFFFFF");
  const std::vector<int> reads = ReadsOf(card, {"--quiet", "dump", Temp("clean.eml")}, 1);
  const std::string clean = ReadFile(Temp("clean.eml"));
  ASSERT_NE(clean.find("--------------------------------"), std::string::npos) << clean;
  for (const char *fault : {"shift", "shift=5"}) {
    SCOPED_TRACE(fault);
    Serve(card, At(reads[5], fault));
    const ToolRun run = Tool({"dump", Temp("shifted.eml")});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(ReadFile(Temp("shifted.eml")), clean) << run.err;
    EXPECT_NE(run.err.find("block 5: read again after the line fell out of step, and refused now: "
                           "left unread"),
              std::string::npos)
        << run.err;
    // With the pause, block 6's read took block 5's refusal for its own.
    if (std::string(fault) == "shift=5") {
      EXPECT_NE(run.err.find("block 6: read again after the line fell out of step, and taken as "
                             "the card now holds it"),
                std::string::npos)
          << run.err;
    }
  }
}

TEST_F(LineShift, AKeyBTakenFromAnotherBlocksReplyIsDropped) {
  // Sector 2 hides key B (7F0788); block 10 before its trailer holds bytes
  // that read as a trailer whose key B may be read. Taken for the trailer,
  // they would give sector 2 a key B it does not have.
  Card card = PatternCard();
  SetBlock(&card, 10, "000000000000 FF0780 69 112233445566");
  SetBlock(&card, 11, "FFFFFFFFFFFF 7F0788 69 FFFFFFFFFFFF");
  const std::vector<int> reads = ReadsOf(card, {"--quiet", "dump", Temp("clean.json")});
  Serve(card, At(reads[11], "shift=5"));
  // Key B was not sought, since the trailer seemed to show it: the dump is
  // partial, and says so.
  const ToolRun run = Tool({"--quiet", "dump", Temp("shifted.json")});
  EXPECT_EQ(run.status, 1) << run.err;
  const json dump = json::parse(ReadFile(Temp("shifted.json")));
  EXPECT_EQ(dump["SectorKeys"]["2"].count("KeyB"), 0u) << dump.dump();
  EXPECT_EQ(dump["UnknownKeys"]["2"], json::parse(R"(["KeyB"])")) << dump.dump();
  EXPECT_EQ(dump["blocks"]["11"], "FFFFFFFFFFFF7F078869000000000000") << dump.dump();
}

TEST_F(LineShift, MadAndNdefReadsTakeNoBlockFromAnothersReply) {
  Serve(Card::FactoryFresh());
  ASSERT_EQ(Tool({"--quiet", "ndef", "format"}).status, 0);
  ASSERT_EQ(Tool({"--quiet", "ndef", "write", "--text",
                  "a message long enough to fill the three data blocks of sector one"})
                .status,
            0);
  const Card card = CardNow();
  const std::vector<std::vector<std::string>> commands = {{"mad"}, {"ndef", "read"}};
  for (const std::vector<std::string> &command : commands) {
    Serve(card);
    const ToolRun clean = Tool(command);
    ASSERT_EQ(clean.status, 0) << clean.err;
    const std::vector<int> reads = ReadsOf(card, command);
    for (size_t read = 1; read < reads.size() && read < 8; ++read) {
      SCOPED_TRACE(command.back() + ", shift=5 at read " + std::to_string(read));
      Serve(card, At(reads[read], "shift=5"));
      const ToolRun run = Tool(command);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, clean.out) << run.err;
    }
  }
}

}  // namespace
