// The tool after a failure of the line, when a user would otherwise act on
// a wrong report: a value change the card took but whose reply was lost
// (run again, it would count twice), one it never took, one that cannot be
// known; a dump cut short, whose blocks read must still reach the file; and
// the value changes refused before the card is touched.
#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "support/cli_fixture.h"

namespace {

constexpr char kKey[] = "a:FFFFFFFFFFFF";
constexpr char kValue100[] = "64000000 9BFFFFFF 64000000 04FB04FB";  // 100, address 04
constexpr char kValue105[] = "69000000 96FFFFFF 69000000 04FB04FB";

// A factory-fresh 1K card whose block 4 holds the value 100.
Card ValueCard() {
  Card card = Card::FactoryFresh();
  SetBlock(&card, 4, kValue100);
  return card;
}

class CliRecovery : public Cli {
 protected:
  // The numbers (from 1) of the commands the simulator saw that hold
  // `fragment` ("FF 36": every write).
  std::set<int> NumbersOf(const std::string &fragment) {
    std::set<int> numbers;
    const std::vector<std::string> commands = CommandsSeen();
    for (size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].find(fragment) != std::string::npos) numbers.insert(static_cast<int>(i) + 1);
    }
    return numbers;
  }
  // The number of the first command of a clean run of `arguments` on
  // `card` that holds `fragment`.
  int FirstNumberOf(const Card &card, const std::vector<std::string> &arguments,
                    const std::string &fragment) {
    Serve(card);
    Tool(arguments);
    const std::set<int> numbers = NumbersOf(fragment);
    EXPECT_FALSE(numbers.empty()) << fragment;
    return numbers.empty() ? 0 : *numbers.begin();
  }
  // `arguments` on `card` with every write the tool sends, however often the
  // session sends it again, acknowledged by nobody and stored nowhere.
  ToolRun WithEveryWriteLost(const Card &card, const std::vector<std::string> &arguments) {
    std::set<int> lost;
    for (int round = 0; round < 8; ++round) {
      SimulatorOptions options;
      for (const int number : lost) {
        options.faults[number] = {Fault{Fault::kNoWrite, 0, {}}, Fault{Fault::kNoReply, 0, {}}};
      }
      Serve(card, options);
      const ToolRun run = Tool(arguments);
      const std::set<int> writes = NumbersOf("FF 36");
      if (std::includes(lost.begin(), lost.end(), writes.begin(), writes.end())) return run;
      lost.insert(writes.begin(), writes.end());
    }
    ADD_FAILURE() << "the writes kept coming";
    return {};
  }
  Bytes BlockNow(int block) { return Bytes(CardNow().block(block), CardNow().block(block) + 16); }
};

// The simulator program on a node of its own, its card in `card_file`: it
// hangs up in its reply to command `number`, as a reader whose cable is
// pulled does.
struct HungUpReader {
  HungUpReader(const std::string &node, const std::string &card_file, const Card &card,
               int number) {
    WriteFile(card_file, std::string(reinterpret_cast<const char *>(card.bytes),
                                     static_cast<size_t>(card.geometry.size())));
    program = std::make_unique<SimulatorProgram>(std::vector<std::string>{
        "--node", node, "--dump", card_file, "--fault", std::to_string(number) + ":hangup"});
    EXPECT_TRUE(program->ready());
  }
  std::unique_ptr<SimulatorProgram> program;
};

std::string Joined(const std::vector<std::string> &arguments) {
  std::string line;
  for (const std::string &word : arguments) line += word + " ";
  return line;
}

Bytes BlockOfFile(const std::string &path, int block) {
  const std::string bytes = ReadFile(path);
  if (bytes.size() < static_cast<size_t>(block + 1) * 16) return {};
  return Bytes(bytes.begin() + block * 16, bytes.begin() + (block + 1) * 16);
}

TEST_F(CliRecovery, AValueWriteWhoseReplyWasLostIsReadBackAndCountsOnce) {
  const std::vector<std::string> add = {"value", "4", "--add", "5", "-k", kKey};
  const int write = FirstNumberOf(ValueCard(), add, "FF 36 04");
  const Fault no_reply{Fault::kNoReply, 0, {}}, no_write{Fault::kNoWrite, 0, {}};
  const struct {
    const char *name;
    std::map<int, std::vector<Fault>> faults;
  } kCases[] = {
      // The session reads the block back before it would send the write again.
      {"the write's reply lost", {{write, {no_reply}}}},
      // The session gives up; the tool's own read-back finds the value.
      {"the write's reply and the next two commands lost",
       {{write, {no_reply}}, {write + 1, {no_reply}}, {write + 2, {no_reply}}}},
      // Read back unchanged, the write is sent again, and taken once.
      {"the write not stored and its reply lost", {{write, {no_write, no_reply}}}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    SimulatorOptions options;
    options.faults = c.faults;
    Serve(ValueCard(), options);
    const ToolRun run = Tool(add);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "block 4: value 100 -> 105, address 0x04, written and verified\n");
    EXPECT_EQ(run.err.find("applied"), std::string::npos) << run.err;
    EXPECT_EQ(BlockNow(4), Hex(kValue105));
  }
  SimulatorOptions options;
  options.faults[write] = {no_reply};
  Serve(ValueCard(), options);
  const std::vector<json> lines =
      JsonLines(Tool({"--json", "value", "4", "--add", "5", "-k", kKey}).out);
  const auto record = std::find_if(lines.begin(), lines.end(),
                                   [](const json &line) { return line.contains("verified"); });
  ASSERT_NE(record, lines.end());
  EXPECT_EQ(*record, json::parse(R"({"command": "value", "block": 4, "value": 105,
                                     "address": "04", "verified": true})"));
}

TEST_F(CliRecovery, AKeyRefusedAsTheSessionRecoversFromALostReplyDoesNotHideTheWrite) {
  // A spurious refusal of the key, as a weak field gives, where the session
  // opens the sector again to read the block back.
  const std::vector<std::string> add = {"value", "4", "--add", "5", "-k", kKey};
  const int write = FirstNumberOf(ValueCard(), add, "FF 36 04");
  SimulatorOptions lost;
  lost.faults[write] = {Fault{Fault::kNoReply, 0, {}}};
  Serve(ValueCard(), lost);
  Tool(add);
  const std::set<int> authentications = NumbersOf("FF 34");
  const auto reopening = authentications.upper_bound(write);
  ASSERT_NE(reopening, authentications.end());
  SimulatorOptions options = lost;
  options.faults[*reopening] = {Fault{Fault::kResult, 2, {}}};
  Serve(ValueCard(), options);
  const ToolRun run = Tool(add);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "block 4: value 100 -> 105, address 0x04, written and verified\n");
  EXPECT_EQ(BlockNow(4), Hex(kValue105));
}

TEST_F(CliRecovery, AValueWriteTheCardNeverTookIsNeverReportedAsWritten) {
  const ToolRun run = WithEveryWriteLost(ValueCard(), {"value", "4", "--add", "5", "-k", kKey});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("cmifare: block 4: no reply from the reader module on " +
                         line_.slave_path() + "\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("cmifare: block 4: the change was not applied: read back, the block "
                         "holds value 100, address 0x04\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(BlockNow(4), Hex(kValue100));

  // Refused, and not stored: the card said no, so no line failed.
  const std::vector<std::string> add = {"value", "4", "--add", "5", "-k", kKey};
  const int write = FirstNumberOf(ValueCard(), add, "FF 36 04");
  SimulatorOptions refusing;
  refusing.faults[write] = {Fault{Fault::kNoWrite, 0, {}}, Fault{Fault::kResult, 6, {}}};
  Serve(ValueCard(), refusing);
  const ToolRun refused = Tool(add);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "cmifare: block 4: refused by the card (the access bits forbid it, result byte 6)\n");

  // Acknowledged and not stored: the card said yes, so no line failed.
  SimulatorOptions options;
  options.faults[write] = {Fault{Fault::kNoWrite, 0, {}}};
  Serve(ValueCard(), options);
  const ToolRun dropped = Tool(add);
  EXPECT_EQ(dropped.status, 1) << dropped.err;
  EXPECT_EQ(dropped.out, "");
  EXPECT_EQ(dropped.err,
            "cmifare: block 4: read back differs: wrote 69 00 00 00 96 FF FF FF 69 00 00 00 04 FB "
            "04 FB, the card holds 64 00 00 00 9B FF FF FF 64 00 00 00 04 FB 04 FB\n");
}

TEST_F(CliRecovery, AHangUpAfterAValueWriteSaysReadTheBlockBeforeRunningAgain) {
  const std::vector<std::string> add = {"value", "4", "--add", "5", "-k", kKey};
  const int write = FirstNumberOf(ValueCard(), add, "FF 36 04");
  const std::string node = Temp("value_node"), card_file = Temp("value_card.bin");
  const HungUpReader reader(node, card_file, ValueCard(), write);
  std::vector<std::string> arguments = {"--device", node};
  arguments.insert(arguments.end(), add.begin(), add.end());
  const ToolRun run = RunTool(CMIFARE_TOOL_COMMAND, arguments);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("cmifare: block 4: the change may have been applied, but the block "
                         "cannot be read back to tell: read it (cmifare value 4) before running "
                         "this command again\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("not applied"), std::string::npos) << run.err;
  // It had: the card took the write before the line went.
  EXPECT_EQ(BlockOfFile(card_file, 4), Hex(kValue105));
}

// A write whose line hangs up once it went out may have reached the card:
// it is said so, a trailer's new keys named (key B only where the new bits
// keep it a key), never "not written"; a hang-up before the write says
// nothing of the kind.
TEST_F(CliRecovery, AWriteWhoseLineHangsUpAfterItWentOutMayHaveBeenApplied) {
  const struct {
    int block;
    const char *data;
    const char *said;
  } kCases[] = {
      {7, "A0A1A2A3A4A5FF078069B0B1B2B3B4B5",
       "cmifare: block 7: the write may have been applied, but the block cannot be read back to "
       "tell; sector 1 may now open only with the new key A A0A1A2A3A4A5\n"},
      {7, "A0A1A2A3A4A57F078869B0B1B2B3B4B5",
       "cmifare: block 7: the write may have been applied, but the block cannot be read back to "
       "tell; sector 1 may now open only with the new keys: key A A0A1A2A3A4A5, key B "
       "B0B1B2B3B4B5\n"},
      {4, "000102030405060708090A0B0C0D0E0F",
       "cmifare: block 4: the write may have been applied, but the block cannot be read back to "
       "tell\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.data);
    const std::vector<std::string> write = {"write", std::to_string(c.block), c.data, "-k", kKey};
    char command[16];
    snprintf(command, sizeof command, "FF 36 %02X", c.block);
    const int sent = FirstNumberOf(Card::FactoryFresh(), write, command);
    std::vector<std::string> arguments = {"--device", Temp("write_node")};
    arguments.insert(arguments.end(), write.begin(), write.end());
    for (const int hang_up : {sent, sent - 1}) {
      const std::string card_file = Temp("write_card" + std::to_string(hang_up) + ".bin");
      const HungUpReader reader(Temp("write_node"), card_file, Card::FactoryFresh(), hang_up);
      const ToolRun run = RunTool(CMIFARE_TOOL_COMMAND, arguments);
      EXPECT_EQ(run.status, 3) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err.find(c.said) != std::string::npos, hang_up == sent) << run.err;
      EXPECT_EQ(run.err.find("may have been applied") != std::string::npos, hang_up == sent)
          << run.err;
      EXPECT_EQ(BlockOfFile(card_file, c.block) == Hex(c.data), hang_up == sent);
    }
  }
}

// A restore whose line hangs up after a trailer write went out counts the
// trailer in doubt, not as left as it was nor as holding the card's key B
// that the dump lacks, and the block after it as not tried.
TEST_F(CliRecovery, ARestoreCountsAWriteCutOffByAHangUpInDoubt) {
  Card changed = Card::FactoryFresh();
  for (const int block : {4, 5, 6}) SetBlock(&changed, block, "44444444444444444444444444444444");
  SetBlock(&changed, 7, "A0A1A2A3A4A5 7F0788 69 C0FFEE123456");  // key B hidden
  SetBlock(&changed, 8, "88888888888888888888888888888888");
  Serve(changed);
  ASSERT_EQ(Tool({"--quiet", "dump", Temp("changed.json")}).status, 1) << "key B not found";
  const std::vector<std::string> restore = {"--quiet", "restore", Temp("changed.json"),
                                            "--trailers"};
  const int sent = FirstNumberOf(Card::FactoryFresh(), restore, "FF 36 07");
  const std::string card_file = Temp("restore_card.bin");
  const HungUpReader reader(Temp("restore_node"), card_file, Card::FactoryFresh(), sent);
  std::vector<std::string> arguments = {"--device", Temp("restore_node")};
  arguments.insert(arguments.end(), restore.begin(), restore.end());
  const ToolRun run = RunTool(CMIFARE_TOOL_COMMAND, arguments);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.out,
            "3 of 5 blocks written and verified; 1 in doubt (the write may have been applied): "
            "block 7; 1 left as they were; not tried after the failure: block 8\n");
  EXPECT_NE(run.err.find("cmifare: block 7: the write may have been applied, but the block "
                         "cannot be read back to tell; sector 1 may now open only with the new "
                         "keys: key A A0A1A2A3A4A5, key B FFFFFFFFFFFF\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("block 8: the write may have been applied"), std::string::npos)
      << "block 8 was never sent: " << run.err;
  EXPECT_EQ(BlockOfFile(card_file, 7), Hex("A0A1A2A3A4A5 7F0788 69 FFFFFFFFFFFF"));
}

TEST_F(CliRecovery, UsageErrorsOfValueAndDumpNeverReachTheCard) {
  const struct {
    std::vector<std::string> arguments;
    const char *message;
    const char *usage = "value BLOCK";
  } kCases[] = {
      {{"value", "4", "--set", "1", "--add", "2", "-k", kKey},
       "give one of --set, --add and --sub, not --set and --add"},
      {{"value", "4", "--sub", "2", "--set", "1", "-k", kKey},
       "give one of --set, --add and --sub, not --set and --sub"},
      {{"value", "4", "--add", "1", "--sub", "2", "-k", kKey},
       "give one of --set, --add and --sub, not --add and --sub"},
      {{"value", "4", "--add", "-3", "-k", kKey},
       "--add takes a number of 0 or more, not -3 (--sub takes from the value)"},
      {{"value", "4", "--sub=-1", "-k", kKey},
       "--sub takes a number of 0 or more, not -1 (--add adds to the value)"},
      {{"value", "4", "--set", "2147483648", "-k", kKey},
       "--set takes a signed 32-bit value, -2147483648 to 2147483647, not 2147483648"},
      {{"value", "4", "--set", "-2147483649", "-k", kKey},
       "--set takes a signed 32-bit value, -2147483648 to 2147483647, not -2147483649"},
      {{"value", "4", "--address", "5", "-k", kKey}, "--address goes with --set"},
      {{"value", "4", "--add", "1", "-k", "c:FFFFFFFFFFFF"},
       "-k takes a:KEY or b:KEY with 12 hex digits, not \"c:FFFFFFFFFFFF\""},
      {{"value", "4", "--add", "1", "-k", kKey, "-k", "b:FFFFFFFFFFFF"},
       "give one -k a:KEY or -k b:KEY"},
      {{"value", "4", "--set", "5"},
       "a change needs the key that may write the block: -k a:KEY|b:KEY"},
      {{"value", "0", "--set", "5", "-k", kKey},
       "value takes a data block (not block 0, not a trailer), not \"0\""},
      {{"value", "0", "--set", "5", "--force", "-k", kKey},
       "--allow-irreversible and --force do not go with value"},
      {{"value", "7", "--set", "5", "-k", kKey},
       "value takes a data block (not block 0, not a trailer), not \"7\""},
      {{"--size", "1k", "value", "64", "--set", "5", "-k", kKey},
       "no block \"64\" on a 1k card (0 to 63; --size for another card)"},
      {{"value", "256", "--set", "5", "-k", kKey},
       "no block \"256\" on any card (0 to 255, or 0x00 to 0xFF)"},
      {{"--size", "4k", "value", "255", "--set", "5", "-k", kKey},
       "value takes a data block (not block 0, not a trailer), not \"255\""},
      {{"value"}, "value takes BLOCK"},
      {{"value", "4", "5", "--add", "1", "-k", kKey}, "value takes BLOCK"},
      {{"dump"}, "dump takes FILE", "dump FILE"},
      {{"dump", "a.json", "b.json"}, "dump takes FILE", "dump FILE"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(Joined(c.arguments));
    Serve(ValueCard());
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, 2);
    const std::string first_lines =
        "cmifare: " + std::string(c.message) + "\nusage: cmifare [options] " + c.usage;
    EXPECT_EQ(run.err.rfind(first_lines, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(CommandsSeen().empty()) << "the card was touched";
  }
}

TEST_F(CliRecovery, ValueChangesAtTheEdgesOfWhatIsAllowedAreWritten) {
  const struct {
    std::vector<std::string> arguments;
    int block;
    const char *written;
  } kCases[] = {
      {{"value", "4", "--set", "-2147483648", "-k", kKey},
       4,
       "00000080 FFFFFF7F 00000080 04FB04FB"},
      {{"value", "4", "--add", "0", "-k", kKey}, 4, kValue100},
      {{"value", "4", "--sub", "0", "-k", kKey}, 4, kValue100},
      {{"value", "62", "--set", "1", "-k", kKey}, 62, "01000000 FEFFFFFF 01000000 3EC13EC1"},
      {{"--size", "4k", "value", "254", "--set", "1", "-k", kKey},
       254,
       "01000000 FEFFFFFF 01000000 FE01FE01"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(Joined(c.arguments));
    Serve(c.block < 64 ? ValueCard() : Card::FactoryFresh(Size("4k")));
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(BlockNow(c.block), Hex(c.written));
  }
}

// The field card with sector 8 walked whole but not read whole (key B
// hidden and no default, data only key B reads), and sector 9 cut short in
// its key B search: data blocks 36..38 only key B reads, the trailer read
// with key A.
Card CutShortCard() {
  Card card = FieldCard();
  SetBlock(&card, 35, "FFFFFFFFFFFF 0F00FF 69 CAFEBABE0001");
  return card;
}

class CliCutShortDump : public CliRecovery {
 protected:
  void SetUp() override {
    CliRecovery::SetUp();
    Serve(CutShortCard());
    Tool({"--quiet", "dump", Temp("clean.bin")});
    // Block 39, the trailer, read with key A; block 37 read with key B.
    trailer_read_ = *NumbersOf("FF 35 27").begin();
    read_with_key_b_ = *NumbersOf("FF 35 25").rbegin();
  }
  // Dumps into `name` (its extension gives the format) from a reader that
  // hangs up in its reply to command `hang_up`.
  ToolRun DumpCutShort(const std::string &name, int hang_up,
                       std::vector<std::string> options = {}) {
    const std::string node = Temp(name + "_node");
    const HungUpReader reader(node, Temp(name + "_card.bin"), CutShortCard(), hang_up);
    std::vector<std::string> arguments = {"--device", node};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"dump", Temp(name)});
    return RunTool(CMIFARE_TOOL_COMMAND, arguments);
  }
  // The command after the first key B refused in sector 9.
  int InKeyBSearch() const { return trailer_read_ + 2; }

  int trailer_read_ = 0, read_with_key_b_ = 0;
};

constexpr char kSector8Gaps[] =
    "key B not found (the access bits hide it); blocks 32, 33, 34 refused to the keys found";

std::string HexOfBlock(const Card &card, int block) {
  return ToHexDigits(card.block(block), 16);
}

TEST_F(CliCutShortDump, JsonKeepsTheBlocksReadAndListsTheRestUnread) {
  const ToolRun run = DumpCutShort("cut.json", InKeyBSearch(), {"--json"});
  EXPECT_EQ(run.status, 3) << run.err;
  const json dump = json::parse(ReadFile(Temp("cut.json")));
  const Card card = CutShortCard();
  for (int block = 0; block < 32; ++block) {
    SCOPED_TRACE(block);
    EXPECT_EQ(dump["blocks"][std::to_string(block)], HexOfBlock(card, block));
  }
  EXPECT_EQ(dump["blocks"]["35"], "FFFFFFFFFFFF0F00FF69000000000000");
  EXPECT_EQ(dump["blocks"]["39"], "4D3A99C351DD0F00FF69000000000000");
  EXPECT_EQ(dump["SectorKeys"]["9"]["KeyA"], "4D3A99C351DD");
  EXPECT_EQ(dump["SectorKeys"]["9"].count("KeyB"), 0u);
  EXPECT_EQ(dump["UnknownKeys"], json::parse(R"({"8": ["KeyB"], "9": ["KeyB"]})"));
  json unread = json::array({32, 33, 34, 36, 37, 38});
  for (int block = 40; block < 64; ++block) unread.push_back(block);
  EXPECT_EQ(dump["UnreadBlocks"], unread);

  const std::vector<json> lines = JsonLines(run.out);
  const auto summary = std::find_if(lines.begin(), lines.end(),
                                    [](const json &line) { return line.contains("blocks_read"); });
  ASSERT_NE(summary, lines.end()) << run.out;
  const json &record = *summary;
  EXPECT_EQ(record["blocks_read"], 34);
  EXPECT_EQ(record["complete"], false);
  EXPECT_EQ(record["line_failed"], true);
  EXPECT_EQ(record["card_left"], false) << "the card stayed: the line failed";
  EXPECT_EQ(record["incomplete_sectors"], json::parse("[8, 9, 10, 11, 12, 13, 14, 15]"));
  EXPECT_EQ(record["missing"]["8"], kSector8Gaps);
  EXPECT_EQ(record["missing"]["9"], "not read whole before the line failed");
  EXPECT_EQ(record["missing"]["15"], "not read whole before the line failed");
  EXPECT_NE(run.err.find("cmifare: partial dump: the line failed, so " + Temp("cut.json") +
                         " holds only the 34 blocks read before it; the rest are marked unread\n"
                         "cmifare: sector 8: " +
                         kSector8Gaps +
                         "\n"
                         "cmifare: sectors 9 to 15: not read whole before the line failed\n"),
            std::string::npos)
      << run.err;
}

TEST_F(CliCutShortDump, BinAndEmlKeepTheBlocksReadAndSayWhatTheyLack) {
  const ToolRun bin = DumpCutShort("cut.bin", InKeyBSearch());
  EXPECT_EQ(bin.status, 3) << bin.err;
  const Card card = CutShortCard();
  const std::string bytes = ReadFile(Temp("cut.bin"));
  ASSERT_EQ(bytes.size(), 1024u);
  EXPECT_EQ(bytes.substr(0, 32 * 16), std::string(card.bytes, card.bytes + 32 * 16));
  EXPECT_EQ(bytes.substr(32 * 16, 3 * 16), std::string(3 * 16, '\0'));
  EXPECT_EQ(BlockOfFile(Temp("cut.bin"), 35), Hex("FFFFFFFFFFFF0F00FF69000000000000"));
  EXPECT_EQ(bytes.substr(36 * 16, 3 * 16), std::string(3 * 16, '\0'));
  EXPECT_EQ(BlockOfFile(Temp("cut.bin"), 39), Hex("4D3A99C351DD0F00FF69000000000000"));
  EXPECT_EQ(bytes.substr(40 * 16), std::string(24 * 16, '\0'));
  EXPECT_EQ(bin.out, "34 of 64 blocks read into " + Temp("cut.bin") + " (bin, 1k)\n");
  EXPECT_NE(bin.err.find("cmifare: partial dump: the line failed, so " + Temp("cut.bin") +
                         " holds only the 34 blocks read before it; the rest are zeros\n"),
            std::string::npos)
      << bin.err;
  for (const char *sector : {"8", "9"}) {
    const int first = std::stoi(sector) * 4;
    EXPECT_NE(
        bin.err.find("cmifare: sector " + std::string(sector) +
                     ": the bin file holds zeros for block " + std::to_string(first) + ", block " +
                     std::to_string(first + 1) + ", block " + std::to_string(first + 2) +
                     " and key B, which were not read; a restore cannot tell them from "
                     "data\n"),
        std::string::npos)
        << bin.err;
  }

  const ToolRun eml = DumpCutShort("cut.eml", InKeyBSearch());
  EXPECT_EQ(eml.status, 3) << eml.err;
  const std::vector<std::string> lines = LinesOf(ReadFile(Temp("cut.eml")));
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines[31], HexOfBlock(card, 31));
  EXPECT_EQ(lines[32], std::string(32, '-'));
  EXPECT_EQ(lines[35], "FFFFFFFFFFFF0F00FF69------------");
  EXPECT_EQ(lines[36], std::string(32, '-'));
  EXPECT_EQ(lines[39], "4D3A99C351DD0F00FF69------------");
  EXPECT_EQ(lines[40], std::string(32, '-'));
}

TEST_F(CliCutShortDump, ATrailerReadBeforeKeyBWasFoundHoldsBothKeys) {
  const ToolRun run = DumpCutShort("key_b.json", read_with_key_b_);
  EXPECT_EQ(run.status, 3) << run.err;
  const json dump = json::parse(ReadFile(Temp("key_b.json")));
  EXPECT_EQ(dump["blocks"]["39"], "4D3A99C351DD0F00FF691A982C7E459A");
  EXPECT_EQ(dump["SectorKeys"]["9"]["KeyA"], "4D3A99C351DD");
  EXPECT_EQ(dump["SectorKeys"]["9"]["KeyB"], "1A982C7E459A");
  EXPECT_EQ(dump["UnknownKeys"], json::parse(R"({"8": ["KeyB"]})"));
}

TEST_F(CliRecovery, AValueBlockTheKeyMayNotReadIsExplained) {
  Serve(FieldCard());
  const ToolRun run = Tool({"value", "36", "--add", "1", "-k", "a:4D3A99C351DD"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "cmifare: block 36: refused: access bits of sector 9 (code 011) let key B read block "
            "36, not key A\n");
  EXPECT_TRUE(NumbersOf("FF 36").empty());
}

TEST_F(CliRecovery, ADumpCutShortNearItsEndNamesTheSectorsLeft) {
  const struct {
    const char *read;  // the read the line hangs up in
    const char *left;
  } kCases[] = {
      {"FF 35 3E", "sector 15: not read whole before the line failed"},
      {"FF 35 3A", "sectors 14 to 15: not read whole before the line failed"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.left);
    const std::vector<std::string> dump = {"--quiet", "dump", Temp("end.eml")};
    const int hang_up = FirstNumberOf(PatternCard(), dump, c.read);
    const std::string node = Temp("end_node");
    const HungUpReader reader(node, Temp("end_card.bin"), PatternCard(), hang_up);
    std::vector<std::string> arguments = {"--device", node};
    arguments.insert(arguments.end(), dump.begin(), dump.end());
    const ToolRun run = RunTool(CMIFARE_TOOL_COMMAND, arguments);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("\ncmifare: " + std::string(c.left) + "\n"), std::string::npos)
        << run.err;
    const std::vector<std::string> lines = LinesOf(ReadFile(Temp("end.eml")));
    ASSERT_EQ(lines.size(), 64u);
    EXPECT_EQ(lines[55], HexOfBlock(PatternCard(), 55));
    EXPECT_EQ(lines[63], std::string(32, '-'));
  }
}

TEST_F(CliRecovery, AJsonDumpNamesTheUidTheSeekFoundWhole) {
  const uint8_t uid[7] = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  Serve(Card::FactoryFresh(Size("1k"), uid, 7));
  ASSERT_EQ(Tool({"--quiet", "dump", Temp("long_uid.json")}).status, 0);
  EXPECT_EQ(json::parse(ReadFile(Temp("long_uid.json")))["Card"]["UID"], "04112233445566");
}

TEST_F(CliRecovery, ADumpWhoseLineFailsBeforeAnyBlockWritesNoFile) {
  const std::string node = Temp("seek_node");
  const HungUpReader reader(node, Temp("seek_card.bin"), PatternCard(), 1);
  const ToolRun run =
      RunTool(CMIFARE_TOOL_COMMAND, {"--device", node, "dump", Temp("nothing.json")});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("cmifare: " + Temp("nothing.json") + " not written: no block was read\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(access(Temp("nothing.json").c_str(), F_OK), 0);

  // No card is no failure of the line, and needs no word about the file.
  SimulatedLine::Serve(PatternCard(), {}, false);
  const ToolRun no_card = Tool({"dump", Temp("nothing.json")});
  EXPECT_EQ(no_card.status, 1);
  EXPECT_EQ(no_card.err, "cmifare: no card in the field\n");
}

}  // namespace
