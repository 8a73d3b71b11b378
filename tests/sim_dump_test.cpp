// The simulator program's card file: the card it serves from a dump, the
// dump it saves, and the files it refuses before "ready", with the tool on
// the simulator's line.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/cli_fixture.h"

namespace {

// An empty folder of its own.
std::string TempDir(const std::string &name) {
  const std::string path = testing::TempDir() + name;
  RunTool("rm", {"-rf", path});
  mkdir(path.c_str(), 0700);
  return path;
}

ToolRun ToolOn(const std::string &node, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"--device", node});
  return RunTool(CMIFARE_TOOL_COMMAND, arguments);
}

ToolRun WriteBlock4(const std::string &node, const std::string &data) {
  return ToolOn(node, {"--quiet", "write", "4", data, "-k", "a:FFFFFFFFFFFF"});
}

const char kSevenByteUid[] = "04112233445566";

// A 4K card with a 7-byte UID, as a dump file in `format` (bin written
// here, the others converted from it by the tool).
std::string SevenByteUidDump(const std::string &folder, const std::string &format) {
  const Bytes uid = Hex(kSevenByteUid);
  const Card card = Card::FactoryFresh(Size("4k"), uid.data(), uid.size());
  const std::string bin = folder + "/u7.bin";
  WriteFile(bin, std::string(card.bytes, card.bytes + 4096));
  if (format == "bin") return bin;
  const std::string converted = folder + "/u7." + format;
  const ToolRun convert = RunTool(CMIFARE_TOOL_COMMAND, {"--quiet", "convert", bin, converted});
  EXPECT_EQ(convert.status, 0) << convert.err;
  return converted;
}

TEST(SimulatorDumpFile, ServesAndKeepsTheUidTheDumpHolds) {
  for (const std::string format : {"bin", "eml", "json", "mct"}) {
    SCOPED_TRACE(format);
    const std::string folder = TempDir("u7_" + format);
    const std::string dump = SevenByteUidDump(folder, format);
    const std::string node = folder + "/node";
    {
      SimulatorProgram simulator({"--node", node, "--dump", dump});
      ASSERT_TRUE(simulator.ready());
      EXPECT_EQ(ToolOn(node, {"seek"}).out, "card 04 11 22 33 44 55 66\n");
      const ToolRun write = WriteBlock4(node, "00112233445566778899AABBCCDDEEFF");
      ASSERT_EQ(write.status, 0) << write.err;
    }
    if (format == "json") {
      const json card = json::parse(ReadFile(dump))["Card"];
      EXPECT_EQ(card["UID"], kSevenByteUid);
      EXPECT_EQ(card["SAK"], "18");
      EXPECT_EQ(card["ATQA"], "4200");
    }
    SimulatorProgram saved({"--node", node, "--dump", dump});
    ASSERT_TRUE(saved.ready());
    EXPECT_EQ(ToolOn(node, {"seek"}).out, "card 04 11 22 33 44 55 66\n") << "the saved dump";
    EXPECT_NE(
        ToolOn(node, {"read", "4", "-k", "a:FFFFFFFFFFFF"}).out.find("00 11 22 33 44 55 66 77"),
        std::string::npos)
        << "the write was saved";
  }
}

TEST(SimulatorDumpFile, UidOptionAnswersTheSeekAndLeavesTheDumpsUid) {
  const std::string folder = TempDir("u7_uid_option");
  const std::string dump = SevenByteUidDump(folder, "json");
  const std::string node = folder + "/node";
  {
    SimulatorProgram simulator({"--node", node, "--dump", dump, "--uid", "A1B2C3D4"});
    ASSERT_TRUE(simulator.ready());
    EXPECT_EQ(ToolOn(node, {"seek"}).out, "card A1 B2 C3 D4\n");
    ASSERT_EQ(WriteBlock4(node, "00112233445566778899AABBCCDDEEFF").status, 0);
  }
  const json card = json::parse(ReadFile(dump))["Card"];
  EXPECT_EQ(card["UID"], kSevenByteUid);
  EXPECT_EQ(card["ATQA"], "4200");
  // A UID that differs from the dump's, in bytes or in length, is warned
  // about; the dump's own is not.
  const struct {
    const char *uid;
    bool warned;
  } kUids[] = {{"04112233", true}, {"04112233445577", true}, {kSevenByteUid, false}};
  for (const auto &c : kUids) {
    const ToolRun run = RunTool(CMIFARE_SIM_COMMAND,
                                {"--node", "/nonexistent/node", "--dump", dump, "--uid", c.uid});
    EXPECT_EQ(run.err.find("begins 04 11 22 33 44 55 66: the card answers the seek with --uid") !=
                  std::string::npos,
              c.warned)
        << c.uid << ": " << run.err;
  }
}

// A save replaces the file whole: the card file is another file after a
// write (renamed into place), and nothing is left beside it.
TEST(SimulatorDumpFile, SavesThroughAFileRenamedOverTheDump) {
  const std::string folder = TempDir("renamed_save");
  const std::string dump = folder + "/card.bin";
  const std::string node = folder + "/node";
  SimulatorProgram simulator({"--node", node, "--dump", dump});
  ASSERT_TRUE(simulator.ready());
  EXPECT_EQ(ToolOn(node, {"seek"}).out, "card A1 B2 C3 D4\n") << "no file: a factory-fresh card";
  for (const char *data :
       {"00112233445566778899AABBCCDDEEFF", "FFEEDDCCBBAA99887766554433221100"}) {
    struct stat before = {};
    stat(dump.c_str(), &before);
    ASSERT_EQ(WriteBlock4(node, data).status, 0);
    struct stat after;
    ASSERT_EQ(stat(dump.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << data;
    const std::string saved = ReadFile(dump);
    ASSERT_EQ(saved.size(), 1024u);
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + 16), Hex("A1B2C3D4040804000000000000000000"));
    EXPECT_EQ(Bytes(saved.begin() + 64, saved.begin() + 80), Hex(data));
  }
  const ToolRun listing = RunTool("ls", {"-A", folder});
  EXPECT_EQ(listing.out, "card.bin\nnode\n");
}

// Every file refused before "ready", with the file and why, as a usage
// error.
TEST(SimulatorDumpFile, FilesItCannotUseAreRefusedBeforeReady) {
  const std::string folder = TempDir("refused_files");
  const std::string missing = folder + "/nodir/card";
  const std::string unread = folder + "/unread.eml";
  std::string eml = ReadFile(SevenByteUidDump(folder, "eml"));
  eml.replace(eml.find('\n', 33 * 4) + 1, 32, std::string(32, '-'));  // block 5
  WriteFile(unread, eml);
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } kCases[] = {
      {{"--dump", missing + ".bin"}, missing + ".bin: No such file or directory"},
      {{"--dump", missing + ".json"}, missing + ".json: No such file or directory"},
      {{"--dump", folder}, folder + ": Is a directory"},
      {{"--dump", "-"}, "--dump takes a file, which the card is saved to: not -"},
      {{"--dump", unread},
       unread + ": sector 1 was not read whole, and a simulated card needs every byte"},
      {{"--replay", folder}, folder + ": Is a directory"},
      {{"--replay", missing + ".trace"}, missing + ".trace: No such file or directory"},
      {{"--trace", missing + ".trace"},
       "cannot write the trace to " + missing + ".trace: No such file or directory"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> arguments = {"--node", folder + "/node"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ToolRun run = RunTool(CMIFARE_SIM_COMMAND, arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "cmifare-sim: " + c.message + "\n");
  }
}

}  // namespace
