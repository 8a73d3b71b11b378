// Seeing a card and a line through the tool: view of a dump (the whole
// UID, the MAD, colour, the summary), trace of a recorded session, and
// info on a card in the simulator.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "support/cli_fixture.h"

namespace {

constexpr uint8_t kSevenByteUid[7] = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// Where the tool's standard input comes from and its standard output goes
// for RunWith, and what it finds in NO_COLOR.
struct Surroundings {
  std::string input;               // a file for standard input; none when empty
  bool terminal = false;           // standard output a pseudo-terminal
  const char *no_color = nullptr;  // NO_COLOR's value; unset when null
};

// Runs the tool as RunTool does, in `around`. Output through a terminal
// comes back with the terminal's CR LF made LF again.
ToolRun RunWith(const std::vector<std::string> &arguments, const Surroundings &around) {
  std::vector<std::string> words = CommandWords(CMIFARE_TOOL_COMMAND, arguments);
  std::vector<char *> argv = Argv(words);
  int out[2] = {-1, -1};
  int terminal = -1;
  if (around.terminal) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return {-1, "", "pty"};
  } else if (pipe(out) != 0) {
    return {-1, "", "pipe"};
  }
  // The slave is open before the child runs: a master with no slave open
  // reads EIO at once.
  const int data = around.terminal ? open(ptsname(terminal), O_RDWR | O_NOCTTY) : out[1];
  const pid_t child = fork();
  if (child == 0) {
    dup2(data, STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    if (!around.input.empty()) dup2(open(around.input.c_str(), O_RDONLY), STDIN_FILENO);
    if (around.no_color == nullptr) {
      unsetenv("NO_COLOR");
    } else {
      setenv("NO_COLOR", around.no_color, 1);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  const int reading = around.terminal ? terminal : out[0];
  close(data);
  ToolRun run{-1, "", ""};
  char chunk[4096];
  // A terminal's master reads EIO once the child has exited and closed it.
  for (ssize_t got; (got = read(reading, chunk, sizeof chunk)) > 0;) run.out.append(chunk, got);
  close(reading);
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (size_t at; (at = run.out.find("\r\n")) != std::string::npos;) run.out.erase(at, 1);
  return run;
}

// The card as an eml file: 32 hex digits a block, dashes for the blocks of
// `unread` and for the key B of the trailers of `key_b_unknown`.
std::string EmlOf(const Card &card, const std::set<int> &unread = {},
                  const std::set<int> &key_b_unknown = {}) {
  std::string text;
  for (int n = 0; n < card.geometry.blocks(); ++n) {
    std::string line = unread.count(n) ? std::string(32, '-') : ToHexDigits(card.block(n), 16);
    if (key_b_unknown.count(n)) line.replace(20, 12, 12, '-');
    text += line + "\n";
  }
  return text;
}

std::string BinOf(const Card &card) {
  return std::string(reinterpret_cast<const char *>(card.bytes), card.geometry.size());
}

// The lines of `out` from the first that begins with `first`, up to one
// that begins with `end` (or the end).
std::string LinesFrom(const std::string &out, const std::string &first, const std::string &end) {
  const size_t from = out.find("\n" + first);
  if (from == std::string::npos) return "";
  const size_t to = out.find("\n" + end, from + 1);
  return out.substr(from + 1, to == std::string::npos ? std::string::npos : to - from);
}

class CliView : public Cli {
 protected:
  std::string FirstLine(const ToolRun &run) { return run.out.substr(0, run.out.find('\n')); }
  // The blocks the simulator was asked to read, each once.
  std::set<int> BlocksRead() {
    std::set<int> blocks;
    for (const std::string &command : CommandsSeen()) {
      if (command.find("FF 35 ") != std::string::npos) {
        blocks.insert(static_cast<int>(strtol(command.substr(21, 2).c_str(), nullptr, 16)));
      }
    }
    return blocks;
  }
};

// ---- view: the whole UID ----

// A card with a 7-byte UID dumped by the tool in every format reads back
// with all seven bytes; block 0 holds them, then SAK 08 and ATQA 44 00.
TEST_F(CliView, ViewShowsTheWholeSevenByteUidOfEveryFormat) {
  Serve(Card::FactoryFresh(Size("1k"), kSevenByteUid, 7));
  for (const char *name : {"card.bin", "card.eml", "card.json", "card.mct"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Tool({"--quiet", "dump", Temp(name)}).status, 0);
    const ToolRun view = Tool({"view", Temp(name)});
    EXPECT_EQ(view.status, 0) << view.err;
    EXPECT_EQ(FirstLine(view), Temp(name) + ": a 1k card, 64 blocks, UID 04 11 22 33 44 55 66");
  }
}

// Where a file holds nothing but block 0, its layout tells the UID's
// length: 4 where the check byte after 4 bytes holds, 7 where it fails and
// the ATQA after a 7-byte UID says double size (bits 7..6 of byte 8: 01).
// A json dump records the UID the card answered, which wins where block 0
// begins with it.
TEST_F(CliView, ViewTakesTheUidLengthFromBlockZerosLayoutOrTheJsonsRecord) {
  const struct {
    const char *block0;
    const char *uid;
  } kCases[] = {
      {"A1B2C3D4 04 08 0400 0000000000000000", "A1 B2 C3 D4"},
      {"04112233445566 08 4400 000000000000", "04 11 22 33 44 55 66"},
      {"04112233445566 08 8400 000000000000", "04 11 22 33"},    // bits 10: triple size
      {"04112233445566 08 0400 000000000000", "04 11 22 33"},    // bits 00: single size
      {"04112233445566 08 C400 000000000000", "04 11 22 33"},    // bits 11
      {"01020410 17 0506 08 4400 000000000000", "01 02 04 10"},  // its first 4 XOR to byte 4
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.block0);
    Card card = Card::FactoryFresh();
    SetBlock(&card, 0, c.block0);
    WriteFile(Temp("layout.bin"), BinOf(card));
    const ToolRun view = Tool({"view", Temp("layout.bin")});
    EXPECT_EQ(FirstLine(view), Temp("layout.bin") + ": a 1k card, 64 blocks, UID " + c.uid);
  }
  const uint8_t uid[7] = {0x01, 0x02, 0x03, 0x04, 0x04, 0x05, 0x06};
  Serve(Card::FactoryFresh(Size("1k"), uid, 7));
  ASSERT_EQ(Tool({"--quiet", "dump", Temp("recorded.json")}).status, 0);
  EXPECT_EQ(FirstLine(Tool({"view", Temp("recorded.json")})),
            Temp("recorded.json") + ": a 1k card, 64 blocks, UID 01 02 03 04 04 05 06");
  std::string other = ReadFile(Temp("recorded.json"));
  const std::string recorded = "\"UID\": \"01020304040506\"";
  const size_t at = other.find(recorded);
  ASSERT_NE(at, std::string::npos) << other;
  other.replace(at, recorded.size(), "\"UID\": \"01020304040507\"");  // not block 0's
  WriteFile(Temp("other.json"), other);
  EXPECT_EQ(FirstLine(Tool({"view", Temp("other.json")})),
            Temp("other.json") + ": a 1k card, 64 blocks, UID 01 02 03 04");
  // A dump of sectors that leave out sector 0 holds no UID at all.
  Serve(Card::FactoryFresh(Size("1k"), uid, 7));
  ASSERT_EQ(Tool({"--quiet", "dump", "--sectors", "1", Temp("part.eml")}).status, 0);
  EXPECT_EQ(FirstLine(Tool({"view", Temp("part.eml")})),
            Temp("part.eml") + ": a 1k card, 64 blocks, UID not read (nor block 0)");
}

// ---- view: the MAD ----

// A 4K card whose MAD v2 in sector 16 has a CRC of its own (C4, over its
// 47 bytes): view of the tool's dump shows both parts as mad reads them on
// the card, and each sector the MAD names with its AID. A v2 whose CRC
// fails says so in both.
TEST_F(CliView, ViewShowsTheMadOfA4kCardAsMadReadsIt) {
  const struct {
    const char *block64;
    const char *v2;
  } kCases[] = {
      {"C4E50000000000000000000000000000", "MAD v2: CRC C4 holds, card publisher sector 37\n"},
      {"C4E50000000000000000000000000001", "MAD v2: CRC C4 fails, card publisher sector 37\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.block64);
    Card card = Card::FactoryFresh(Size("4k"));
    SetBlock(&card, 1, "140103E103E103E103E103E103E103E1");
    SetBlock(&card, 2, "03E103E103E103E103E103E103E103E1");
    SetBlock(&card, 3, "A0A1A2A3A4A5 787788 C2 FFFFFFFFFFFF");
    SetBlock(&card, 64, c.block64);
    SetBlock(&card, 65, "00000000000000000000000000000000");
    SetBlock(&card, 66, "000003E103E103E103E103E103E103E1");
    SetBlock(&card, 67, "A0A1A2A3A4A5 787788 C2 FFFFFFFFFFFF");
    Serve(card);
    const ToolRun mad = Tool({"mad"});
    ASSERT_EQ(Tool({"--quiet", "dump", Temp("mad.json")}).status, 0);
    const ToolRun view = Tool({"view", Temp("mad.json")});
    ASSERT_EQ(view.status, 0) << view.err;
    const std::string expected =
        "MAD v1: CRC 14 holds, card publisher sector 1\n" + std::string(c.v2);
    EXPECT_EQ(LinesFrom(view.out, "MAD v1", "sector 0"), expected);
    EXPECT_NE(mad.out.find(c.v2), std::string::npos) << mad.out;
    EXPECT_NE(view.out.find("\nsector 15  AID E103 NDEF\n"), std::string::npos);
    EXPECT_NE(view.out.find("\nsector 32  AID 0000 free\n"), std::string::npos);
    EXPECT_NE(view.out.find("\nsector 33  AID E103 NDEF\n"), std::string::npos);
    EXPECT_NE(view.out.find("\nsector 16\n"), std::string::npos);
    const ToolRun summary = Tool({"view", "--summary", Temp("mad.json")});
    for (const char *line : {"\n    16  A0A1A2A3A4A5  FFFFFFFFFFFF  100 100 100 011  MAD x3\n",
                             "\n    32  FFFFFFFFFFFF  FFFFFFFFFFFF  transport        empty x15\n",
                             "\n    33  FFFFFFFFFFFF  FFFFFFFFFFFF  transport        NDEF x15\n"}) {
      EXPECT_NE(summary.out.find(line), std::string::npos) << line << summary.out;
    }
  }
}

// ---- view: colour ----

// Sector 1 holds a value block (5) and an unread block (6); its trailer's
// key B is not known.
Card ColourCard() {
  Card card = Card::FactoryFresh();
  SetBlock(&card, 5, "64000000 9BFFFFFF 64000000 05FA05FA");
  SetBlock(&card, 7, "FFFFFFFFFFFF 787788 69 B0B1B2B3B4B5");
  return card;
}

constexpr char kColouredSector1[] =
    "sector 1\n"
    "    4  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  |................|\n"
    "    5  \033[33m64 00 00 00 9B FF FF FF 64 00 00 00 05 FA 05 FA\033[0m  |d.......d.......|\n"
    "         value block: 100, address 0x05\n"
    "    6  \033[2m-- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\033[0m  |                |\n"
    "    7  \033[32mFF FF FF FF FF FF\033[0m \033[31m78 77 88\033[0m 69 "
    "\033[2m-- -- -- -- -- --\033[0m  |......xw.i      |\n";

// With --color always, block 0 is magenta, a value block yellow, key A
// green, the access bits red (the user byte plain), key B blue and bytes
// not read faint; each run of one kind opened once and reset.
TEST_F(CliView, ViewColoursEachKindOfByte) {
  WriteFile(Temp("colour.eml"), EmlOf(ColourCard(), {6}, {7}));
  const ToolRun run = Tool({"view", "--color", "always", Temp("colour.eml")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("    0  \033[35mA1 B2 C3 D4 04 08 04 00 00 00 00 00 00 00 00 00\033[0m  "
                         "|........."),
            std::string::npos)
      << run.out;
  EXPECT_EQ(LinesFrom(run.out, "sector 1", "  key A"), kColouredSector1);
}

// Colour only where asked, or (auto, the default) where standard output is
// a terminal and NO_COLOR is unset or empty; never in JSON.
TEST_F(CliView, ViewColoursOnATerminalUnlessNoColorIsSet) {
  WriteFile(Temp("colour.eml"), EmlOf(ColourCard(), {6}, {7}));
  const std::string file = Temp("colour.eml");
  const struct {
    std::vector<std::string> arguments;
    bool terminal;
    const char *no_color;
    bool coloured;
  } kCases[] = {
      {{"view", file}, false, nullptr, false},
      {{"view", file}, true, nullptr, true},
      {{"view", "--color", "auto", file}, true, nullptr, true},
      {{"view", file}, true, "1", false},
      {{"view", file}, true, "", true},
      {{"view", "--color", "never", file}, true, nullptr, false},
      {{"view", "--color", "always", file}, false, "1", true},
      {{"view", "--color=always", file}, false, nullptr, true},
      {{"--json", "view", "--color", "always", file}, true, nullptr, false},
      {{"view", "--summary", "--color", "always", file}, true, nullptr, false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1] + " terminal " + std::to_string(c.terminal) +
                 " NO_COLOR " + (c.no_color ? "\"" + std::string(c.no_color) + "\"" : "unset"));
    Surroundings around;
    around.terminal = c.terminal;
    around.no_color = c.no_color;
    const ToolRun run = RunWith(c.arguments, around);
    EXPECT_EQ(run.status, 0);
    ASSERT_NE(run.out.find("sector"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\033') != std::string::npos, c.coloured) << run.out;
    if (c.coloured) {
      EXPECT_NE(run.out.find(kColouredSector1), std::string::npos) << run.out;
    }
  }
  const struct {
    std::vector<std::string> arguments;
    const char *err;
  } kRefused[] = {
      {{"view", "--color", "sometimes", file},
       "cmifare: --color takes auto, always or never, not \"sometimes\"\n"},
      {{"diff", "--color", "always", file, file},
       "cmifare: --color and --summary do not go with diff\n"},
      {{"info", "--summary"}, "cmifare: --color and --summary do not go with info\n"},
  };
  for (const auto &c : kRefused) {
    SCOPED_TRACE(c.arguments[1]);
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
  }
}

// ---- view --summary ----

// One line per sector: the keys the dump knows, the access conditions in
// short, and what each data block holds, runs of one kind counted.
TEST_F(CliView, ViewSummaryGivesALinePerSector) {
  Card card = Card::FactoryFresh(Size("mini"));
  SetBlock(&card, 1, "DD0103E1000000000000000000000000");  // sector 1 NDEF; the CRC aside
  SetBlock(&card, 3, "A0A1A2A3A4A5 787788 C1 FFFFFFFFFFFF");
  SetBlock(&card, 4, "0300FE00000000000000000000000000");
  SetBlock(&card, 8, "FFFFFFFF 00000000 FFFFFFFF 08F708F7");
  SetBlock(&card, 10, "48656C6C6F0000000000000000000000");
  SetBlock(&card, 11, "4D3A99C351DD 0F00FF 69 1A982C7E459A");
  SetBlock(&card, 19, "FFFFFFFFFFFF FF0F80 69 FFFFFFFFFFFF");
  WriteFile(Temp("summary.eml"), EmlOf(card, {12, 13, 14, 15, 9}, {11}));
  const ToolRun run = Tool({"view", "--summary", Temp("summary.eml")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(LinesFrom(run.out, "sector  key A", "none"),
            "sector  key A         key B         access           data blocks\n"
            "     0  A0A1A2A3A4A5  FFFFFFFFFFFF  100 100 100 011  manufacturer, MAD x2\n"
            "     1  FFFFFFFFFFFF  FFFFFFFFFFFF  transport        NDEF x3\n"
            "     2  4D3A99C351DD  ------------  011 011 011 011  value, unread, data\n"
            "     3  ------------  ------------  not read         unread x3\n"
            "     4  FFFFFFFFFFFF  FFFFFFFFFFFF  inconsistent     empty x3\n");
  // Block 1 not read: sector 0 still holds the MAD, but which sector is
  // NDEF is not known.
  WriteFile(Temp("no_mad.eml"), EmlOf(card, {1}));
  const ToolRun unknown = Tool({"view", "--summary", Temp("no_mad.eml")});
  EXPECT_NE(unknown.out.find("\n     0  A0A1A2A3A4A5  FFFFFFFFFFFF  100 100 100 011  manufacturer, "
                             "unread, MAD\n     1  FFFFFFFFFFFF  FFFFFFFFFFFF  transport        "
                             "data, empty x2\n"),
            std::string::npos)
      << unknown.out;
  const ToolRun records = Tool({"--json", "view", "--summary", Temp("summary.eml")});
  const std::vector<json> lines = JsonLines(records.out);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], json::parse(R"({"command": "view", "sector": 2, "key_a": "4D3A99C351DD",
      "key_b": null, "access": "011 011 011 011", "data_blocks": ["value", "unread", "data"]})"));
}

// A key the dump does not know is no key in view's records either: not a
// zero key B in the trailer, nor zeros in the block's data.
TEST_F(CliView, ViewRecordsAKeyNotReadAsUnknown) {
  Card card = Card::FactoryFresh(Size("mini"));
  SetBlock(&card, 11, "4D3A99C351DD 0F00FF 69 1A982C7E459A");
  WriteFile(Temp("key_b.eml"), EmlOf(card, {}, {11}));
  const ToolRun run = Tool({"--json", "view", Temp("key_b.eml")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<json> records = JsonLines(run.out);
  ASSERT_EQ(records.size(), 5u);
  const json &trailer = records[2]["blocks"][3];
  EXPECT_EQ(trailer["data"], "4D3A99C351DD0F00FF69------------");
  EXPECT_EQ(trailer["trailer"]["key_b"], nullptr);
  EXPECT_EQ(trailer["trailer"]["access_bits"], "0F00FF");
  EXPECT_EQ(records[1]["blocks"][3]["trailer"]["key_b"], "FFFFFFFFFFFF") << "a key read stays";
}

// ---- trace ----

// The lines of a trace run with the time column (10 characters and two
// blanks) cut off; false in `times_rise` unless each time is a number no
// smaller than the one before.
std::vector<std::string> WithoutTimes(const std::string &out, bool *times_rise) {
  std::vector<std::string> lines;
  double last = 0;
  *times_rise = true;
  for (const std::string &line : LinesOf(out)) {
    const double seconds = atof(line.substr(0, 10).c_str());
    *times_rise =
        *times_rise && line.size() > 12 && line.compare(10, 2, "  ") == 0 && seconds >= last;
    last = seconds;
    lines.push_back(line.size() > 12 ? line.substr(12) : line);
  }
  return lines;
}

// A field session recorded by the tool's --trace: block 4 read while the
// module sends its reply twice, the copy 50 ms later (after the tool's next
// command went out), and later an authentication left unanswered. The
// trace reads as the session went, a line per exchange, also from
// standard input.
TEST_F(CliView, TraceReadsARecordedSessionInWords) {
  SimulatorOptions options;
  options.faults[3] = {Fault{Fault::kTwice, 50, {}}};
  options.faults[6] = {Fault{Fault::kNoReply, 0, {}}};
  Serve(PatternCard(), options);
  const std::string recording = Temp("field.trace");
  ASSERT_EQ(Tool({"--trace", recording, "read", "4", "-k", "a:FFFFFFFFFFFF"}).status, 0);
  const std::string seek = "seek: success, result byte 1; card A1 B2 C3 D4";
  const std::string auth = "authenticate sector 1 with key A FFFFFFFFFFFF: success, result byte 1";
  const std::string read = "read block 4: success, result byte 1; 404142434445464748494A4B4C4D4E4F";
  const std::vector<std::string> expected = {
      seek,
      auth,
      read + "; doubled: the reply came again after the next command",
      auth + "; the copy of the reply before came first",
      seek,
      "authenticate sector 1 with key A FFFFFFFFFFFF: no reply; a time-out",
      seek,
      auth,
      read,
      auth,
  };
  for (const bool from_input : {false, true}) {
    SCOPED_TRACE(from_input ? "standard input" : "the file");
    Surroundings around;
    if (from_input) around.input = recording;
    const ToolRun run = RunWith({"trace", from_input ? "-" : recording}, around);
    EXPECT_EQ(run.status, 0);
    bool times_rise = false;
    EXPECT_EQ(WithoutTimes(run.out, &times_rise), expected) << run.out;
    EXPECT_TRUE(times_rise) << run.out;
  }
  const std::vector<json> records = JsonLines(Tool({"--json", "trace", recording}).out);
  ASSERT_EQ(records.size(), expected.size());
  json doubled = records[2];
  EXPECT_GT(doubled["seconds"].get<double>(), 0);
  doubled.erase("seconds");
  EXPECT_EQ(doubled, json::parse(R"({"command": "trace", "line": 5, "request": "read",
      "block": 4, "result": 1, "data": "404142434445464748494A4B4C4D4E4F", "doubled": true,
      "copy_of_previous": false, "timeouts": 0, "late": false})"));
  EXPECT_EQ(records[3]["copy_of_previous"], true);
  EXPECT_EQ(records[5]["timeouts"], 1);
  EXPECT_EQ(records[5].at("result"), nullptr);
}

// A long field recording, larger than any dump, is read whole: here some
// 19 MB of seeks, one line each.
TEST_F(CliView, TraceReadsALongRecording) {
  constexpr size_t kExchanges = 200000;
  std::string trace;
  char pair[128];
  for (size_t i = 0; i < kExchanges; ++i) {
    snprintf(
        pair, sizeof pair,
        "%.6f cmd 1E 00 08 05 00 FF 30 5A\n%.6f reply 1E 00 0D 05 00 01 30 01 A1 B2 C3 D4 4C\n",
        i * 0.01, i * 0.01 + 0.001);
    trace += pair;
  }
  ASSERT_GT(trace.size(), 18u << 20);
  WriteFile(Temp("long.trace"), trace);
  const ToolRun run = Tool({"trace", Temp("long.trace")});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = LinesOf(run.out);
  ASSERT_EQ(lines.size(), kExchanges);
  EXPECT_EQ(lines.back(), "1999.990000  seek: success, result byte 1; card A1 B2 C3 D4");
}

// Each way an exchange can look on the line, from traces written here: the
// command and its reply in words, and what was odd about it.
TEST_F(CliView, TraceNamesEachKindOfExchange) {
  const char kRead4[] = "0.001000 cmd 1E 00 09 05 00 FF 35 04 64\n";
  const char kZeros[] =
      "1E 00 19 05 00 01 35 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 73";
  const char kAuth1[] = "0.001000 cmd 1E 00 10 05 00 FF 34 01 60 FF FF FF FF FF FF C1\n";
  const std::string zeros = "00000000000000000000000000000000";
  const struct {
    std::string trace;
    std::string line;
  } kCases[] = {
      {std::string(kRead4) + "1.501000 reply " + kZeros + "\n",
       "read block 4: success, result byte 1; " + zeros + "; late: 1.500 s after the command"},
      {std::string(kRead4) + "1.001000 noreply\n1.100000 reply " + kZeros + "\n",
       "read block 4: success, result byte 1; " + zeros +
           "; a time-out; late: 1.099 s after the command"},
      {std::string(kRead4) + "0.002000 reply " + kZeros + " " + kZeros + "\n",
       "read block 4: success, result byte 1; " + zeros + "; doubled: the reply came again"},
      {std::string(kRead4) + "0.990000 reply " + kZeros + "\n",
       "read block 4: success, result byte 1; " + zeros},
      {std::string(kAuth1) + "0.002000 reply 1E 00 09 05 00 01 34 02 63\n",
       "authenticate sector 1 with key A FFFFFFFFFFFF: key refused, result byte 2"},
      {"0.001000 cmd 1E 00 10 05 00 FF 34 05 61 B0 B1 B2 B3 B4 B5 FB\n"
       "0.002000 reply 1E 00 09 05 00 01 34 01 62\n",
       "authenticate sector 5 with key B B0B1B2B3B4B5: success, result byte 1"},
      {"0.001000 cmd 1E 00 19 05 00 FF 36 04 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
       "ED\n0.002000 reply 1E 00 09 05 00 01 36 01 64\n",
       "write block 4 000102030405060708090A0B0C0D0E0F: success, result byte 1"},
      {std::string(kRead4) + "0.002000 reply 1E 00 09 05 00 01 34 01 62\n",
       "read block 4: a reply to command 0x34, success, result byte 1"},
      {std::string(kAuth1) + "0.002000 reply FF 1E 00 09 05 00 01 34 01 62\n",
       "authenticate sector 1 with key A FFFFFFFFFFFF: success, result byte 1; 1 byte of no "
       "frame"},
      {std::string(kAuth1) + "0.002000 reply 1E 00 09 05 00 01 34 01 63\n",
       "authenticate sector 1 with key A FFFFFFFFFFFF: a corrupt reply (bad checksum or length): "
       "9 bytes"},
      {"0.001000 cmd 1E 00 08 05 00 FF 30 5A\n"
       "0.002000 reply 1E 00 0D 05 00 01 30 01 A1 B2 C3 D4 4D\n",
       "seek: a corrupt reply (bad checksum or length): 13 bytes"},
      {std::string(kAuth1) + "0.002000 reply FF 1E 00 09 05 00 01 34 01\n",
       "authenticate sector 1 with key A FFFFFFFFFFFF: a corrupt reply (bad checksum or length): "
       "9 bytes"},
      {std::string(kAuth1) + "0.002000 reply 1E\n",
       "authenticate sector 1 with key A FFFFFFFFFFFF: a corrupt reply (bad checksum or length): "
       "1 byte"},
      {std::string(kAuth1) + "0.002000 reply 1E 00 08 05 00 01 34 60\n",
       "authenticate sector 1 with key A FFFFFFFFFFFF: no result byte"},
      {std::string(kAuth1) + "0.002000 reply 1E 00 09 05\n0.003000 reply 00 01 34 01 62\n",
       "authenticate sector 1 with key A FFFFFFFFFFFF: success, result byte 1"},
      {std::string(kAuth1) + "1.001000 noreply\n2.001000 noreply\n",
       "authenticate sector 1 with key A FFFFFFFFFFFF: no reply; 2 time-outs"},
      {"0.001000 cmd 1E 00 08 05 00 FF 99 C3\n0.002000 reply 1E 00 09 05 00 02 99 04 CB\n",
       "command 0x99: status byte 2, bad request, result byte 4"},
      {"0.001000 cmd 00 01 02\n", "a command that is no frame: 00 01 02"},
      {std::string(kAuth1) + "0.002000 reply 1E 00\n",
       "authenticate sector 1 with key A FFFFFFFFFFFF: a corrupt reply (bad checksum or length): "
       "2 bytes"},
      {"0.001000 cmd 1E 00 10 05 00 FF 34 01 62 FF FF FF FF FF FF C3\n"
       "0.002000 reply 1E 00 09 05 00 01 34 04 65\n",
       "command 0x34 0162FFFFFFFFFFFF: bad request, result byte 4"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.trace);
    WriteFile(Temp("case.trace"), c.trace);
    const ToolRun run = Tool({"trace", Temp("case.trace")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "  0.001000  " + c.line + "\n");
  }
  WriteFile(Temp("corrupt.trace"),
            std::string(kAuth1) + "0.002000 reply 1E 00 09 05 00 01 34 01 63\n");
  json corrupt = JsonLines(Tool({"--json", "trace", Temp("corrupt.trace")}).out).at(0);
  corrupt.erase("seconds");
  EXPECT_EQ(corrupt, json::parse(R"({"command": "trace", "line": 1, "request": "authenticate",
      "sector": 1, "key_type": "A", "key": "FFFFFFFFFFFF", "result": null,
      "corrupt_reply_bytes": 9, "doubled": false, "copy_of_previous": false, "timeouts": 0,
      "late": false})"));
  WriteFile(Temp("twice.trace"),
            std::string(kRead4) + "0.002000 reply " + kZeros + " " + kZeros + "\n");
  EXPECT_EQ(JsonLines(Tool({"--json", "trace", Temp("twice.trace")}).out).at(0).at("doubled"),
            true);
  WriteFile(Temp("bad.trace"), "0.001000 cmd 1E 00 08 05 00 FF 30 5A\nsoon reply 1E\n");
  const ToolRun bad = Tool({"trace", Temp("bad.trace")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "cmifare: " + Temp("bad.trace") +
                         ":2: expected seconds since the start, got \"soon\"\n");
  const ToolRun missing = Tool({"trace", Temp("missing.trace")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err.rfind("cmifare: " + Temp("missing.trace") + ": ", 0), 0u) << missing.err;
}

// ---- block 0 ----

// Block 0 is the manufacturer block, which the card never writes whatever
// sector 0's access bits say: view, its records and read of trailer 3 say
// so, in the words of its read rights; block 4, the first of sector 1, is
// told as its code has it.
TEST_F(CliView, BlockZeroIsToldAsNeverWritten) {
  const std::string transport = "read AB; write AB; increment AB; decrement transfer restore AB";
  const struct {
    const char *access_bits, *block0;
  } kCases[] = {
      {"FF0780", "read AB; never written: the manufacturer block"},
      {"EF0691", "read B; never written: the manufacturer block"},
      {"687699", "no access; never written: the manufacturer block"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.access_bits);
    Card card = Card::FactoryFresh();
    SetBlock(&card, 3, std::string("FFFFFFFFFFFF") + c.access_bits + "69FFFFFFFFFFFF");
    WriteFile(Temp("card.eml"), EmlOf(card));
    const ToolRun view = Tool({"view", Temp("card.eml")});
    EXPECT_EQ(view.status, 0) << view.err;
    EXPECT_NE(view.out.find("\n  block 0      " + std::string(c.block0) + "\n"), std::string::npos)
        << view.out;
    EXPECT_NE(view.out.find("\n  block 4      " + transport + "\n"), std::string::npos) << view.out;
    const std::vector<json> records = JsonLines(Tool({"--json", "view", Temp("card.eml")}).out);
    ASSERT_EQ(records.size(), 16u);
    EXPECT_EQ(records[0].at("blocks").at(3).at("trailer").at("access").at("0"), c.block0);
    EXPECT_EQ(records[1].at("blocks").at(3).at("trailer").at("access").at("4"), transport);
  }
  Serve(Card::FactoryFresh());
  const ToolRun read = Tool({"read", "3", "-k", "a:FFFFFFFFFFFF"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("\n  block 0      read AB; never written: the manufacturer block\n"
                          "  block 1      " +
                          transport + "\n"),
            std::string::npos)
      << read.out;
}

// ---- info ----

constexpr char kFactoryBlockZero[] =
    "block 0: UID A1 B2 C3 D4, BCC 04 holds, SAK 08, ATQA 04 00, manufacturer bytes 00 00 00 "
    "00 00 00 00 00\n";

// A factory 1K card: each line, and one JSON record; of the data blocks
// only block 0 is read (no MAD is said, so blocks 1 and 2 are not).
TEST_F(CliView, InfoOnAFactoryCard) {
  Serve(Card::FactoryFresh());
  const ToolRun run = Tool({"info"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string("UID A1 B2 C3 D4 (4 bytes, as the card answered the seek)\n"
                                 "type MIFARE Classic 1K (SAK 08, ATQA 04 00 in block 0)\n") +
                         kFactoryBlockZero +
                         "default keys: 16 of 16 sectors open (key A: 16, key B: 0, key B "
                         "readable as data: 16)\n"
                         "MAD: none (the general purpose byte of sector 0 is 69, bit 7 clear)\n"
                         "NDEF: none (no MAD names its sectors)\n");
  EXPECT_EQ(BlocksRead(),
            (std::set<int>{0, 3, 7, 11, 15, 19, 23, 27, 31, 35, 39, 43, 47, 51, 55, 59, 63}));
  Serve(CardNow());
  const std::vector<json> records = JsonLines(Tool({"--json", "info"}).out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], json::parse(R"({"command": "info", "uid": "A1B2C3D4",
      "type": "MIFARE Classic 1K", "size": "1k", "size_evidence": "SAK 08, ATQA 04 00 in block 0",
      "block0": {"uid": "A1B2C3D4", "bcc": "04", "bcc_holds": true, "sak": "08", "atqa": "0400",
                 "manufacturer": "0000000000000000"},
      "open": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15], "closed": [],
      "mad": false, "ndef": null, "ndef_problem": "no MAD names its sectors"})"));
}

// A 4K card laid out as an NFC Forum tag with a URI record in sector 1:
// both MAD parts, the message; of the data blocks, block 0, the MAD's and
// sector 1's are read, no more.
TEST_F(CliView, InfoOnA4kCardWithAMadAndAMessage) {
  Card card = Card::FactoryFresh(Size("4k"));
  SetBlock(&card, 1, "140103E103E103E103E103E103E103E1");
  SetBlock(&card, 2, "03E103E103E103E103E103E103E103E1");
  SetBlock(&card, 3, "A0A1A2A3A4A5 787788 C2 FFFFFFFFFFFF");
  SetBlock(&card, 64, "9E0003E103E103E103E103E103E103E1");
  SetBlock(&card, 65, "03E103E103E103E103E103E103E103E1");
  SetBlock(&card, 66, "03E103E103E103E103E103E103E103E1");
  SetBlock(&card, 67, "A0A1A2A3A4A5 787788 C2 FFFFFFFFFFFF");
  for (int sector = 1; sector < 40; ++sector) {
    if (sector != 16)
      SetBlock(&card, Geometry::TrailerOf(sector), "D3F7D3F7D3F7 7F0788 40 FFFFFFFFFFFF");
  }
  SetBlock(&card, 4, "0310D1010C55046578616D706C652E63");  // https://example.com
  SetBlock(&card, 5, "6F6DFE00000000000000000000000000");
  Serve(card);
  const ToolRun run = Tool({"info"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "UID A1 B2 C3 D4 (4 bytes, as the card answered the seek)\n"
            "type MIFARE Classic 4K (SAK 18, ATQA 02 00 in block 0)\n"
            "block 0: UID A1 B2 C3 D4, BCC 04 holds, SAK 18, ATQA 02 00, manufacturer bytes 00 "
            "00 00 00 00 00 00 00\n"
            "default keys: 40 of 40 sectors open (key A: 40, key B: 40, key B readable as data: "
            "0)\n"
            "MAD v1: CRC 14 holds, card publisher sector 1\n"
            "MAD v2: CRC 9E holds, card publisher sector 0\n"
            "NDEF: a message of 16 bytes, 1 record\n");
  std::set<int> expected = {0, 1, 2, 4, 5, 6, 64, 65, 66};
  for (int sector = 0; sector < 40; ++sector) expected.insert(Geometry::TrailerOf(sector));
  EXPECT_EQ(BlocksRead(), expected);
  Serve(CardNow());
  const json record = JsonLines(Tool({"--json", "info"}).out).at(0);
  EXPECT_EQ(record["mad"], json::parse(R"({"version": 2, "v1_crc_holds": true,
                                             "v2_crc_holds": true})"));
  EXPECT_EQ(record["ndef"], json::parse(R"({"bytes": 16, "records": 1})"));

  // Version bits of 2 without bit 7: no MAD, and no block of one read.
  Card unmarked = Card::FactoryFresh(Size("4k"));
  SetBlock(&unmarked, 3, "FFFFFFFFFFFF FF0780 02 FFFFFFFFFFFF");
  Serve(unmarked);
  const ToolRun none = Tool({"info"});
  EXPECT_EQ(LinesOf(none.out).at(4),
            "MAD: none (the general purpose byte of sector 0 is 02, bit 7 clear)");
  std::set<int> trailers = {0};
  for (int sector = 0; sector < 40; ++sector) trailers.insert(Geometry::TrailerOf(sector));
  EXPECT_EQ(BlocksRead(), trailers);
}

// What info says of a card whose UID is 7 bytes long, of one with a sector
// the default keys do not open, and of one whose sector 0 they do not
// open; and that no card is exit 1.
TEST_F(CliView, InfoSaysWhatItCouldNotFind) {
  Serve(Card::FactoryFresh(Size("1k"), kSevenByteUid, 7));
  const ToolRun seven = Tool({"info"});
  EXPECT_EQ(seven.status, 0) << seven.err;
  EXPECT_EQ(LinesOf(seven.out)[0],
            "UID 04 11 22 33 44 55 66 (7 bytes, as the card answered the seek)");
  EXPECT_EQ(LinesOf(seven.out)[1], "type MIFARE Classic 1K (SAK 08, ATQA 44 00 in block 0)");
  EXPECT_EQ(LinesOf(seven.out)[2],
            "block 0: UID 04 11 22 33 44 55 66, SAK 08, ATQA 44 00, manufacturer bytes 00 00 00 "
            "00 00 00");

  Card closed = Card::FactoryFresh();
  SetBlock(&closed, 23, "112233445566 FF0780 69 112233445566");
  Serve(closed);
  const ToolRun one_closed = Tool({"info"});
  EXPECT_EQ(one_closed.status, 0) << one_closed.err;
  EXPECT_NE(one_closed.out.find("\ndefault keys: 15 of 16 sectors open (key A: 15, key B: 0, "
                                "key B readable as data: 15); sector 5 open with none\n"),
            std::string::npos)
      << one_closed.out;
  EXPECT_EQ(JsonLines(Tool({"--json", "info"}).out)[0]["closed"], json::parse("[5]"));

  Card odd = Card::FactoryFresh();
  SetBlock(&odd, 0, "A1B2C3D4 FF 08 0400 0102030405060708");
  SetBlock(&odd, 1, "140103E1000000000000000000000000");
  SetBlock(&odd, 3, "A0A1A2A3A4A5 787788 C1 FFFFFFFFFFFF");
  SetBlock(&odd, 7, "112233445566 7F0788 40 112233445566");
  Serve(odd);
  const ToolRun unopened = Tool({"info"});
  EXPECT_EQ(unopened.status, 0) << unopened.err;
  EXPECT_EQ(LinesOf(unopened.out).at(2),
            "block 0: UID A1 B2 C3 D4, BCC FF fails, SAK 08, ATQA 04 00, manufacturer bytes 01 02 "
            "03 04 05 06 07 08");
  EXPECT_EQ(LinesOf(unopened.out).at(5), "NDEF: none (no NDEF message TLV; block 4 not read)");

  // Block 4 readable by key B alone; a MAD that names no NDEF sector.
  const struct {
    const char *block1, *trailer1, *ndef;
  } kMessages[] = {
      {"140103E1000000000000000000000000", "FFFFFFFFFFFF 6F0699 69 FFFFFFFFFFFF",
       "NDEF: a message of 16 bytes, 1 record"},
      {"14010100000000000000000000000000", "FFFFFFFFFFFF FF0780 69 FFFFFFFFFFFF",
       "NDEF: none (the MAD names no NDEF sector)"},
  };
  for (const auto &c : kMessages) {
    SCOPED_TRACE(c.trailer1);
    Card card = Card::FactoryFresh();
    SetBlock(&card, 1, c.block1);
    SetBlock(&card, 3, "A0A1A2A3A4A5 787788 C1 FFFFFFFFFFFF");
    SetBlock(&card, 4, "0310D1010C55046578616D706C652E63");
    SetBlock(&card, 5, "6F6DFE00000000000000000000000000");
    SetBlock(&card, 7, c.trailer1);
    Serve(card);
    const ToolRun run = Tool({"info"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(LinesOf(run.out).at(5), c.ndef) << run.out;
  }

  // MAD v2 said on a 4K card whose sector 16 no default key opens.
  Card v2_closed = Card::FactoryFresh(Size("4k"));
  SetBlock(&v2_closed, 1, "140103E103E103E103E103E103E103E1");
  SetBlock(&v2_closed, 2, "03E103E103E103E103E103E103E103E1");
  SetBlock(&v2_closed, 3, "A0A1A2A3A4A5 787788 C2 FFFFFFFFFFFF");
  SetBlock(&v2_closed, 67, "112233445566 787788 C2 112233445566");
  Serve(v2_closed);
  EXPECT_EQ(LinesOf(Tool({"info"}).out).at(5),
            "MAD v2: not known (sector 16 does not read with a default key)");
  Serve(CardNow());
  EXPECT_EQ(JsonLines(Tool({"--json", "info"}).out).at(0)["mad"],
            json::parse(R"({"version": 2, "v1_crc_holds": true, "v2_crc_holds": null})"));

  // Block 4 readable by no key: nothing after it is read, since a message
  // cannot have a gap.
  Card guarded = Card::FactoryFresh();
  SetBlock(&guarded, 1, "140103E1000000000000000000000000");
  SetBlock(&guarded, 3, "A0A1A2A3A4A5 787788 C1 FFFFFFFFFFFF");
  SetBlock(&guarded, 5, "0300FE00000000000000000000000000");
  SetBlock(&guarded, 7, "FFFFFFFFFFFF EE1691 69 FFFFFFFFFFFF");
  Serve(guarded);
  EXPECT_EQ(LinesOf(Tool({"info"}).out).at(5),
            "NDEF: none (no NDEF message TLV; block 4 not read)");
  std::set<int> wanted = {0, 1, 2, 4};
  for (int sector = 0; sector < 16; ++sector) wanted.insert(Geometry::TrailerOf(sector));
  EXPECT_EQ(BlocksRead(), wanted);

  Card no_sector0 = Card::FactoryFresh();
  SetBlock(&no_sector0, 3, "112233445566 FF0780 69 112233445566");
  Serve(no_sector0);
  const ToolRun blind = Tool({"info"});
  EXPECT_EQ(blind.status, 0) << blind.err;
  EXPECT_EQ(blind.out,
            "UID A1 B2 C3 D4 (4 bytes, as the card answered the seek)\n"
            "type not known (block 0 could not be read, and no sector past the 1k's end "
            "opened): taken as MIFARE Classic 1K\n"
            "block 0: not read (sector 0 opens with no default key)\n"
            "default keys: 15 of 16 sectors open (key A: 15, key B: 0, key B readable as data: "
            "15); sector 0 open with none\n"
            "MAD: not known (sector 0 does not read with a default key)\n"
            "NDEF: none (the MAD is not known)\n");

  SimulatedLine::Serve(Card::FactoryFresh(), {}, false);
  const ToolRun none = Tool({"info"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "cmifare: no card in the field\n");
}

}  // namespace
