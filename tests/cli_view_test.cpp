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
      {"01020304 04 0506 08 4400 000000000000", "01 02 03 04"},  // its first 4 XOR to byte 4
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
  const ToolRun records = Tool({"--json", "view", "--summary", Temp("summary.eml")});
  const std::vector<json> lines = JsonLines(records.out);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], json::parse(R"({"command": "view", "sector": 2, "key_a": "4D3A99C351DD",
      "key_b": null, "access": "011 011 011 011", "data_blocks": ["value", "unread", "data"]})"));
}

}  // namespace
