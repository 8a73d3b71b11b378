// The files the tool reads and writes, through the real program: convert
// between every pair of dump formats and between key files, `-` for
// standard input and output, binary key files of any card's size, keys
// merged into a dictionary, and the simulator's card file in every format.
#include <stdio.h>
#include <unistd.h>

#include <set>

#include "support/cli_fixture.h"

namespace {

const char *const kFormats[] = {"bin", "eml", "json", "mct"};

// The card as an eml file, every block read.
std::string EmlOf(const Card &card) {
  std::string text;
  for (int n = 0; n < card.geometry.blocks(); ++n) text += BlockDigits(card, n) + "\n";
  return text;
}

std::string MctOf(const Card &card) {
  std::string text;
  for (int sector = 0; sector < card.geometry.sectors(); ++sector) {
    text += "+Sector: " + std::to_string(sector) + "\n";
    for (int n = Geometry::FirstBlock(sector); n <= Geometry::TrailerOf(sector); ++n) {
      text += BlockDigits(card, n) + "\n";
    }
  }
  return text;
}

std::string BinOf(const Card &card) {
  return std::string(reinterpret_cast<const char *>(card.bytes),
                     static_cast<size_t>(card.geometry.size()));
}

// The card as the tool writes it in `format`, bin, eml or mct.
std::string FileOf(const Card &card, const std::string &format) {
  if (format == "bin") return BinOf(card);
  return format == "eml" ? EmlOf(card) : MctOf(card);
}

std::string KeyBytes(const std::vector<std::string> &keys) {
  std::string bytes;
  for (const std::string &key : keys) {
    const Bytes key_bytes = Hex(key);
    bytes.append(key_bytes.begin(), key_bytes.end());
  }
  return bytes;
}

class CliConvert : public Cli {
 protected:
  // The tool with standard input as the shell's `redirection` sets it.
  ToolRun ToolWithInput(const std::string &redirection, const std::vector<std::string> &arguments) {
    std::vector<std::string> words = {"-c", "exec \"$@\" " + redirection, "sh"};
    for (const std::string &word :
         CommandWords(CMIFARE_TOOL_COMMAND, {"--device", line_.slave_path()})) {
      words.push_back(word);
    }
    words.insert(words.end(), arguments.begin(), arguments.end());
    return RunTool("sh", words);
  }

  ToolRun Convert(const std::string &in, const std::string &out) {
    return Tool({"--quiet", "convert", Temp(in), Temp(out)});
  }
};

// A whole card converted from each format into each other, through the
// real files: every format holds all of it, so each file is the card's
// bytes exactly (json: its blocks, and nothing listed as not read), and
// the json is the same whichever format it came from.
TEST_F(CliConvert, EveryPairOfDumpFormatsByteForByte) {
  const Card card = PatternCard();
  Serve(card);
  ASSERT_EQ(Tool({"--quiet", "dump", Temp("card.eml")}).status, 0);
  ASSERT_EQ(ReadFile(Temp("card.eml")), EmlOf(card));
  for (const char *from : kFormats) {
    const std::string source = std::string("source.") + from;
    ASSERT_EQ(Convert("card.eml", source).status, 0) << from;
    std::string json_text;
    for (const char *to : kFormats) {
      SCOPED_TRACE(std::string(from) + " to " + to);
      const std::string target = std::string(from) + "_to." + to;
      const ToolRun run = Tool({"convert", Temp(source), Temp(target)});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, "64 blocks of a 1k card from " + Temp(source) + " (" + from + ") into " +
                             Temp(target) + " (" + to + ")\n");
      EXPECT_EQ(run.err, "");
      const std::string contents = ReadFile(Temp(target));
      if (std::string(to) != "json") {
        EXPECT_EQ(contents, FileOf(card, to));
        continue;
      }
      const json document = json::parse(contents);
      for (int n = 0; n < 64; ++n)
        EXPECT_EQ(document["blocks"][std::to_string(n)], BlockDigits(card, n));
      EXPECT_FALSE(document.contains("UnreadBlocks") || document.contains("UnknownKeys"));
      EXPECT_EQ(document["SectorKeys"].size(), 16u);
      if (json_text.empty()) json_text = contents;
      EXPECT_EQ(contents, json_text);
    }
  }
}

// A partial dump keeps what was not read marked through eml, json and mct,
// byte for byte back to the eml it came from; into bin, which cannot mark
// it, the conversion warns, naming the sectors, and exits 1, and the zeros
// it wrote read back as what bin can tell: a trailer of zeros as a sector
// not read, a key that was not as zeros.
TEST_F(CliConvert, APartialDumpStaysMarkedWhereTheFormatCanMarkIt) {
  Card card = FieldCard();
  SetBlock(&card, 15, "5A5A5A5A5A5A 787788 69 B0B1B2B3B4B5");  // key A unknown
  SetBlock(&card, 31, "5A5A5A5A5A5A FF0780 69 5A5A5A5A5A5A");  // no key opens it
  Serve(card);
  ASSERT_EQ(Tool({"--quiet", "dump", Temp("part.eml")}).status, 1);
  const std::string eml = ReadFile(Temp("part.eml"));
  const std::vector<std::string> lines = LinesOf(eml);
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines[15], "------------78778869B0B1B2B3B4B5");
  for (int n = 28; n < 32; ++n) EXPECT_EQ(lines[n], std::string(32, '-')) << n;
  for (const char *from : {"eml", "json", "mct"}) {
    for (const char *to : {"eml", "json", "mct"}) {
      SCOPED_TRACE(std::string(from) + " to " + to);
      const std::string source = std::string("part_source.") + from;
      const std::string target = std::string("part_") + from + "_to." + to;
      ASSERT_EQ(Convert("part.eml", source).status, 0);
      const ToolRun run = Convert(source, target);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      ASSERT_EQ(Convert(target, "part_again.eml").status, 0);
      EXPECT_EQ(ReadFile(Temp("part_again.eml")), eml);
    }
  }
  const ToolRun bin = Convert("part.eml", "part.bin");
  EXPECT_EQ(bin.status, 1);
  EXPECT_EQ(bin.err,
            "cmifare: sector 7: not read, so the bin file holds zeros for every block, its trailer "
            "included; an all-zero trailer, restored, blocks its sector for good\n"
            "cmifare: sector 3: the bin file holds zeros for key A, which were not read; a restore "
            "cannot tell them from data\n"
            "cmifare: use eml or json for a partial card: they mark what was not read\n");
  const std::string bytes = ReadFile(Temp("part.bin"));
  ASSERT_EQ(bytes.size(), 1024u);
  EXPECT_EQ(bytes.substr(15 * 16, 16),
            std::string(6, '\0') + KeyBytes({"78778869B0B1", "B2B3B4B5"}));
  EXPECT_EQ(bytes.substr(28 * 16, 64), std::string(64, '\0'));
  EXPECT_EQ(bytes.substr(8 * 16, 16),
            std::string(reinterpret_cast<const char *>(card.block(8)), 16));
  ASSERT_EQ(Convert("part.bin", "from_bin.eml").status, 0);
  std::vector<std::string> from_bin = lines;
  from_bin[15] = "00000000000078778869B0B1B2B3B4B5";
  std::string expected;
  for (const std::string &line : from_bin) expected += line + "\n";
  EXPECT_EQ(ReadFile(Temp("from_bin.eml")), expected);
}

// `-` is standard output for dump, convert and keys -o: the file's bytes
// alone, everything else (--json lines too) on standard error; and
// standard input for view, restore and convert, read once only.
TEST_F(CliConvert, DashIsStandardOutputAloneAndStandardInputOnce) {
  const Card card = PatternCard();
  Serve(card);
  const ToolRun bin = Tool({"dump", "-"});
  EXPECT_EQ(bin.status, 0);
  EXPECT_EQ(bin.out, BinOf(card));
  EXPECT_NE(bin.err.find("64 of 64 blocks read into - (bin, 1k)\n"), std::string::npos) << bin.err;
  Serve(card);
  const ToolRun eml = Tool({"--json", "dump", "-", "--format", "eml"});
  EXPECT_EQ(eml.status, 0);
  EXPECT_EQ(eml.out, EmlOf(card));
  EXPECT_NE(eml.err.find("{\"command\":\"dump\",\"file\":\"-\",\"format\":\"eml\""),
            std::string::npos)
      << eml.err;
  Serve(card);
  const ToolRun keys = Tool({"--quiet", "keys", "-o", "-"});
  EXPECT_EQ(keys.status, 0);
  EXPECT_EQ(keys.out,
            "# cmifare keys: the sectors each key opens (A key A, B key B)\nFFFFFFFFFFFF  # 0A 1A "
            "2A 3A 4A 5A 6A 7A 8A 9A 10A 11A 12A 13A 14A 15A\n");
  EXPECT_NE(keys.err.find("16 of 16 sectors opened"), std::string::npos) << keys.err;

  WriteFile(Temp("in.eml"), EmlOf(card));
  const std::string input = "< '" + Temp("in.eml") + "'";
  const ToolRun view = ToolWithInput(input, {"view", "-", "--format", "eml"});
  EXPECT_EQ(view.status, 0) << view.err;
  EXPECT_NE(view.out.find("\n   63  FF FF FF FF FF FF FF 07 80 69 FF FF FF FF FF FF"),
            std::string::npos)
      << view.out;
  // A file opened with standard input closed gets its descriptor, 0.
  const ToolRun closed_input = ToolWithInput("<&-", {"view", Temp("in.eml")});
  EXPECT_EQ(closed_input.status, 0) << closed_input.err;
  const ToolRun as_bin = ToolWithInput(input, {"view", "-"});
  EXPECT_EQ(as_bin.status, 2);
  EXPECT_EQ(as_bin.err.rfind("cmifare: standard input: 2112 bytes is no card size", 0), 0u)
      << as_bin.err;
  Serve(card);
  const ToolRun restore = ToolWithInput(input, {"restore", "-", "--format", "eml", "--dry-run"});
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_NE(restore.out.find("plan: "), std::string::npos) << restore.out;
  const ToolRun in = ToolWithInput(input, {"convert", "-", Temp("in.mct"), "--format", "eml"});
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out,
            "64 blocks of a 1k card from standard input (eml) into " + Temp("in.mct") + " (mct)\n");
  EXPECT_EQ(ReadFile(Temp("in.mct")), MctOf(card));
  const ToolRun out = Tool({"convert", Temp("in.mct"), "-", "--format", "eml"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, EmlOf(card));
  EXPECT_EQ(out.err, "64 blocks of a 1k card from " + Temp("in.mct") + " (mct) into - (eml)\n");
  EXPECT_EQ(Tool({"convert", Temp("in.mct"), "-"}).out, BinOf(card));

  const ToolRun twice = ToolWithInput(input, {"diff", "-", "-", "--format", "eml"});
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err,
            "cmifare: standard input: already read: - stands for one file of a run only\n");
  const ToolRun both = ToolWithInput(input, {"convert", "-", "-"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err.rfind("cmifare: convert takes standard input or standard output, not both: "
                           "name a file\n",
                           0),
            0u)
      << both.err;
}

// ndef read -o - gives the raw message alone on standard output, and its
// records on standard error.
TEST_F(CliConvert, NdefReadIntoStandardOutput) {
  Serve(Card::FactoryFresh());
  ASSERT_EQ(Tool({"--quiet", "ndef", "format"}).status, 0);
  Serve(CardNow());
  ASSERT_EQ(Tool({"--quiet", "ndef", "write", "--uri", "https://example.com"}).status, 0);
  Serve(CardNow());
  const ToolRun read = Tool({"ndef", "read", "-o", "-"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, std::string("\xD1\x01\x0C\x55\x04") + "example.com");
  EXPECT_NE(read.err.find("  record 1: URI https://example.com\n"), std::string::npos) << read.err;
}

// A binary key file of any whole number of sectors is a dictionary for
// every sector: a Mini card's 7-sector file on a 1K card warns and still
// opens sector 9 with the keys it holds for sector 6; one of the card's
// size says nothing; a size of no key file is refused before the card is
// touched.
TEST_F(CliConvert, BinaryKeyFilesOfAnyNumberOfSectors) {
  const Card card = FieldCard();
  const std::vector<std::string> seven = {
      "FFFFFFFFFFFF", "FFFFFFFFFFFF", "A0A1A2A3A4A5", "D3F7D3F7D3F7",
      "FFFFFFFFFFFF", "FFFFFFFFFFFF", "4D3A99C351DD",  // key A of sectors 0 to 6
      "FFFFFFFFFFFF", "FFFFFFFFFFFF", "B0B1B2B3B4B5", "FFFFFFFFFFFF",
      "FFFFFFFFFFFF", "FFFFFFFFFFFF", "1A982C7E459A",  // key B
  };
  WriteFile(Temp("mini.bin"), KeyBytes(seven));
  ASSERT_EQ(ReadFile(Temp("mini.bin")).size(), 84u);
  Serve(card);
  const ToolRun dump =
      Tool({"--quiet", "dump", Temp("field.eml"), "--no-default", "-d", Temp("mini.bin")});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.err, "cmifare: " + Temp("mini.bin") +
                          " holds keys for 7 sectors; the card has 16: its keys are tried on "
                          "every sector, with the others\n");
  EXPECT_EQ(LinesOf(ReadFile(Temp("field.eml")))[39], "4D3A99C351DD0F00FF691A982C7E459A");

  std::string sixteen = KeyBytes(seven);
  sixteen.resize(192, '\xFF');
  WriteFile(Temp("sixteen.bin"), sixteen);
  Serve(card);
  const ToolRun same = Tool({"--quiet", "keys", "-d", Temp("sixteen.bin")});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.err, "");

  for (const size_t size : {100, 492}) {
    SCOPED_TRACE(size);
    WriteFile(Temp("odd.bin"), std::string(size, '\xFF'));
    Serve(card);
    const ToolRun refused = Tool({"keys", "-d", Temp("odd.bin")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "cmifare: cannot read the dictionary " + Temp("odd.bin") + ": " +
                               std::to_string(size) +
                               " bytes is no binary key file (12 bytes a sector, key A and key "
                               "B, for 1 to 40 sectors: 12 to 480 bytes)\n");
    EXPECT_TRUE(CommandsSeen().empty());
  }
}

// keys --merge adds the keys found that the dictionary lacks, each once
// and in any case, keeping its lines; a second run adds none; a new file
// is made; a binary key file is refused before the card is touched.
TEST_F(CliConvert, KeysMergeAddsWhatTheDictionaryLacks) {
  const std::string dictionary = Temp("site.dic");
  const std::string before = "# site\na0a1a2a3a4a5\nnot a key\n";
  WriteFile(dictionary, before);
  // Found: FFFFFFFFFFFF (key B of the factory trailers is readable, so no
  // key), sector 2's A0.. and B0.., sector 5's D3F7.., sector 9's 4D3A..
  // and 1A98..
  const std::string added =
      "FFFFFFFFFFFF\nB0B1B2B3B4B5\nD3F7D3F7D3F7\n4D3A99C351DD\n1A982C7E459A\n";
  Serve(FieldCard());
  const ToolRun first = Tool({"--quiet", "keys", "-d", dictionary, "--merge", dictionary});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("\n" + dictionary + ": 5 of the 6 keys found added\n"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(ReadFile(dictionary), before + added);
  Serve(FieldCard());
  const ToolRun again = Tool({"--json", "--quiet", "keys", "--merge", dictionary});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(JsonLines(again.out).back(),
            json::parse("{\"command\": \"keys\", \"merged\": \"" + dictionary +
                        "\", \"found\": 6, \"added\": 0}"));
  EXPECT_EQ(ReadFile(dictionary), before + added);

  const std::string fresh = Temp("fresh.dic");
  remove(fresh.c_str());
  Serve(FieldCard());
  const ToolRun made = Tool({"--quiet", "keys", "--merge", fresh});
  EXPECT_NE(made.out.find(fresh + ": 6 of the 6 keys found added, a new dictionary\n"),
            std::string::npos)
      << made.out;
  EXPECT_EQ(ReadFile(fresh), "FFFFFFFFFFFF\nA0A1A2A3A4A5\n" + added.substr(13));

  WriteFile(Temp("keys.bin"), std::string(12, '\xFF'));
  Serve(FieldCard());
  const ToolRun binary = Tool({"keys", "--merge", Temp("keys.bin")});
  EXPECT_EQ(binary.status, 2);
  EXPECT_EQ(binary.err, "cmifare: cannot write the dictionary " + Temp("keys.bin") +
                            ": a binary key file; keys are merged into a text dictionary only\n");
  EXPECT_TRUE(CommandsSeen().empty());
  EXPECT_EQ(Tool({"dump", Temp("x.eml"), "--merge", dictionary}).status, 2);
}

// Keys between a dictionary and a binary key file, both ways: the same keys
// in the same order, a place left over holding the last key again.
TEST_F(CliConvert, KeysBetweenADictionaryAndABinaryKeyFile) {
  WriteFile(Temp("site.dic"),
            "# site\nA0A1A2A3A4A5\nb0b1b2b3b4b5  # sector 2\nnot a key\n"
            "D3F7D3F7D3F7\n");
  const ToolRun to_binary = Tool({"convert", Temp("site.dic"), Temp("site.bin")});
  EXPECT_EQ(to_binary.status, 0);
  EXPECT_EQ(to_binary.out, "3 keys from " + Temp("site.dic") + " into " + Temp("site.bin") +
                               " (binary key file)\n");
  EXPECT_EQ(to_binary.err, "cmifare: " + Temp("site.dic") +
                               ":4: not a key (12 hex digits): \"not a key\"; skipped\n");
  EXPECT_EQ(ReadFile(Temp("site.bin")),
            KeyBytes({"A0A1A2A3A4A5", "B0B1B2B3B4B5", "D3F7D3F7D3F7", "D3F7D3F7D3F7"}));
  ASSERT_EQ(Tool({"convert", Temp("site.bin"), Temp("back.keys")}).status, 0);
  EXPECT_EQ(ReadFile(Temp("back.keys")), "A0A1A2A3A4A5\nB0B1B2B3B4B5\nD3F7D3F7D3F7\n");

  std::string many;
  for (int i = 0; i < 81; ++i)
    many += "0000000000" + std::string(1, "0123456789ABCDEF"[i / 16]) +
            std::string(1, "0123456789ABCDEF"[i % 16]) + "\n";
  WriteFile(Temp("many.dic"), many);
  const ToolRun too_many = Tool({"convert", Temp("many.dic"), Temp("many.bin")});
  EXPECT_EQ(too_many.status, 2);
  EXPECT_EQ(too_many.err, "cmifare: " + Temp("many.dic") +
                              ": 81 keys do not make a binary key file (1 to 80 keys: 2 a "
                              "sector, 40 sectors at most)\n");
  EXPECT_EQ(Tool({"convert", Temp("site.dic"), Temp("x.bin"), "--format", "eml"}).status, 2);
  const ToolRun missing = Tool({"convert", Temp("missing.dic"), Temp("x.bin")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "cmifare: cannot read the keys " + Temp("missing.dic") +
                             ": No such file or directory\n");
}

// Keys never become a dump nor a dump keys: each such pair is refused,
// naming both, and nothing is written; a dictionary with no key in it makes
// no key file.
TEST_F(CliConvert, KeysAndDumpsDoNotConvertIntoEachOther) {
  WriteFile(Temp("card.eml"), EmlOf(FieldCard()));
  WriteFile(Temp("card.json"), "{}");
  WriteFile(Temp("site.dic"), "A0A1A2A3A4A5\nFFFFFFFFFFFF\n");
  const std::string dump = "a dump", keys = "a key dictionary";
  const struct {
    const char *in;
    std::string in_kind;
    const char *out;
    std::string out_kind;
  } kCases[] = {
      {"card.eml", dump, "card.txt", keys}, {"card.json", dump, "card.keys", keys},
      {"site.dic", keys, "x.eml", dump},    {"site.dic", keys, "x.mct", dump},
      {"site.dic", keys, "x.json", dump},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.in + std::string(" ") + c.out);
    remove(Temp(c.out).c_str());
    const ToolRun run = Tool({"convert", Temp(c.in), Temp(c.out)});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(LinesOf(run.err).at(0),
              "cmifare: convert turns keys into keys and a dump into a dump: " + Temp(c.in) +
                  " is " + c.in_kind + ", " + Temp(c.out) + " " + c.out_kind);
    EXPECT_NE(access(Temp(c.out).c_str(), F_OK), 0);
  }
  WriteFile(Temp("none.dic"), "# no keys\nnot a key\n");
  for (const char *out : {"none.bin", "none.txt"}) {
    SCOPED_TRACE(out);
    remove(Temp(out).c_str());
    const ToolRun empty = Tool({"convert", Temp("none.dic"), Temp(out)});
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(LinesOf(empty.err).back(), "cmifare: " + Temp("none.dic") + ": no key in it, so " +
                                             Temp(out) + " is not written");
    EXPECT_NE(access(Temp(out).c_str(), F_OK), 0);
  }
}

// A trace that cannot be written is a file error, found before the line is
// opened: nothing goes to the card and no dump is made.
TEST_F(CliConvert, AnUnwritableTraceStopsTheRunBeforeTheCard) {
  const struct {
    std::string trace, reason;
  } kCases[] = {{Temp("no/such/folder.trace"), "No such file or directory"},
                {Temp(""), "Is a directory"}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.trace);
    Serve(FieldCard());
    const ToolRun run = Tool({"--trace", c.trace, "dump", Temp("fresh.eml")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "cmifare: cannot write the trace to " + c.trace + ": " + c.reason + "\n");
    EXPECT_TRUE(CommandsSeen().empty());
    EXPECT_NE(access(Temp("fresh.eml").c_str(), F_OK), 0);
  }
}

// The simulator serves a card from a dump in each format the tool writes
// and saves each write into it in that same format.
TEST_F(CliConvert, SimulatorCardFilesInEveryFormat) {
  const Card card = FieldCard();
  WriteFile(Temp("sim_source.eml"), EmlOf(card));
  Card written = card;
  SetBlock(&written, 4, "00112233445566778899AABBCCDDEEFF");
  for (const char *format : kFormats) {
    SCOPED_TRACE(format);
    const std::string file = Temp(std::string("sim_card.") + format);
    ASSERT_EQ(Convert("sim_source.eml", std::string("sim_card.") + format).status, 0);
    const std::string node = Temp(std::string("sim_node_") + format);
    {
      const SimulatorProgram simulator({"--node", node, "--dump", file});
      ASSERT_TRUE(simulator.ready());
      const ToolRun read = RunTool(
          CMIFARE_TOOL_COMMAND, {"--device", node, "--json", "read", "9", "-k", "b:B0B1B2B3B4B5"});
      EXPECT_EQ(JsonLines(read.out).at(0)["data"], BlockDigits(card, 9)) << read.err;
      const ToolRun write = RunTool(
          CMIFARE_TOOL_COMMAND, {"--device", node, "write", "4", "00112233445566778899AABBCCDDEEFF",
                                 "-k", "a:FFFFFFFFFFFF"});
      EXPECT_EQ(write.status, 0) << write.err;
    }
    if (std::string(format) != "json") {
      EXPECT_EQ(ReadFile(file), FileOf(written, format));
      continue;
    }
    EXPECT_EQ(json::parse(ReadFile(file))["blocks"]["4"], "00112233445566778899AABBCCDDEEFF");
    ASSERT_EQ(Convert("sim_card.json", "sim_back.eml").status, 0);
    EXPECT_EQ(ReadFile(Temp("sim_back.eml")), EmlOf(written));
  }
  // A file not there yet: a factory-fresh card, saved in the format its
  // name says, its 7-byte UID in full.
  const std::string fresh = Temp("sim_fresh.json");
  remove(fresh.c_str());
  {
    const SimulatorProgram simulator(
        {"--node", Temp("sim_node_fresh"), "--uid", "04112233445566", "--dump", fresh});
    ASSERT_TRUE(simulator.ready());
    EXPECT_EQ(
        RunTool(CMIFARE_TOOL_COMMAND, {"--device", Temp("sim_node_fresh"), "write", "4",
                                       "00112233445566778899AABBCCDDEEFF", "-k", "a:FFFFFFFFFFFF"})
            .status,
        0);
  }
  const json saved = json::parse(ReadFile(fresh));
  EXPECT_EQ(saved["Card"]["UID"], "04112233445566");
  EXPECT_EQ(saved["blocks"]["4"], "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(saved["blocks"]["5"], std::string(32, '0'));
  const ToolRun dash =
      RunTool(CMIFARE_SIM_COMMAND, {"--node", Temp("sim_node_dash"), "--dump", "-"});
  EXPECT_EQ(dash.status, 2);
  EXPECT_EQ(dash.err, "cmifare-sim: --dump takes a file, which the card is saved to: not -\n");
  std::string partial = EmlOf(card);
  partial.replace(33 * 28, 32, std::string(32, '-'));
  WriteFile(Temp("sim_partial.eml"), partial);
  const ToolRun refused = RunTool(
      CMIFARE_SIM_COMMAND, {"--node", Temp("sim_node_partial"), "--dump", Temp("sim_partial.eml")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "cmifare-sim: " + Temp("sim_partial.eml") +
                             ": sector 7 was not read whole, and a simulated card needs every "
                             "byte\n");
}

}  // namespace
