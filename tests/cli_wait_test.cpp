// Finding the reader and waiting for a card: the simulator presenting its
// card later or taking it away, the tool's --wait against it, and --device
// auto over a folder of nodes where only one is a reader module.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/cli_fixture.h"
#include "support/command_frame.h"

namespace {

constexpr char kSeekFrame[] = "1E 00 08 05 00 FF 30 5A";
constexpr char kNoCardReply[] = "1E 00 09 05 00 01 30 00 5D";
constexpr char kCardReply[] = "1E 00 0D 05 00 01 30 01 A1 B2 C3 D4 4C";

// A folder of its own for each test, for nodes: emptied of what a run
// before left, since a simulator publishes no node over a link that leads
// to a terminal in use, as the one a run before left may by now.
std::string Folder(const std::string &name) {
  const std::string folder = testing::TempDir() + name;
  mkdir(folder.c_str(), 0700);
  if (DIR *entries = opendir(folder.c_str())) {
    while (const dirent *entry = readdir(entries)) {
      if (entry->d_type != DT_DIR) unlink((folder + "/" + entry->d_name).c_str());
    }
    closedir(entries);
  }
  return folder;
}

// The frames of a trace of that kind ("cmd", "reply"), as hex.
std::vector<std::string> TracedFrames(const std::string &path, const std::string &kind) {
  std::vector<std::string> frames;
  for (const std::string &line : LinesOf(ReadFile(path))) {
    const size_t at = line.find(" " + kind + " ");
    if (at != std::string::npos) frames.push_back(line.substr(at + kind.size() + 2));
  }
  return frames;
}

// The result byte of the module's reply to a command sent now.
uint8_t ResultOf(ReaderModule &module, uint8_t command, const Bytes &payload = {}) {
  const Bytes frame = CommandFrame(command, payload);
  uint8_t reply[kMaxReply];
  EXPECT_GE(module.Answer(frame.data(), frame.size(), reply), 9u);
  return reply[7];
}

TEST(CardPresence, TheCardComesAndGoesWhenToldAndEveryCommandSeesIt) {
  ReaderModule module(Card::FactoryFresh(), CardPresence{300, 600});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ResultOf(module, kSeek), kNoCard) << "before it came";
  std::this_thread::sleep_until(start + std::chrono::milliseconds(350));
  EXPECT_EQ(ResultOf(module, kSeek), kOk) << "once it came";
  EXPECT_EQ(ResultOf(module, kVerify, Hex("01 60 FF FF FF FF FF FF")), kOk);
  EXPECT_EQ(ResultOf(module, kRead, {4}), kOk);
  std::this_thread::sleep_until(start + std::chrono::milliseconds(650));
  EXPECT_EQ(ResultOf(module, kRead, {4}), kNoCard) << "a read once it left";
  EXPECT_EQ(ResultOf(module, kSeek), kNoCard) << "a seek once it left";
}

TEST(CardPresence, ACardThatIsThereOrNeverIsAsBefore) {
  ReaderModule present(Card::FactoryFresh(), true), absent(Card::FactoryFresh(), false);
  EXPECT_EQ(ResultOf(present, kSeek), kOk);
  EXPECT_EQ(ResultOf(absent, kSeek), kNoCard);
}

TEST(CardPresence, TheSimulatorRefusesATimeThatIsNoNumberAndACardThatIsNeverThere) {
  const struct {
    std::vector<std::string> arguments;
    const char *message;
  } kCases[] = {
      {{"--card-after", "soon"},
       "cmifare-sim: --card-after takes a number of milliseconds, not \"soon\""},
      {{"--card-for", "-5"}, "cmifare-sim: --card-for takes a number of milliseconds, not \"-5\""},
      {{"--card-after", ""}, "cmifare-sim: --card-after takes a number of milliseconds, not \"\""},
      {{"--no-card", "--card-for", "0"},
       "cmifare-sim: --no-card does not go with --card-after or --card-for"},
  };
  for (const auto &row : kCases) {
    std::vector<std::string> arguments = {"--node", Folder("refused") + "/ttyMT2"};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    const ToolRun run = RunTool(CMIFARE_SIM_COMMAND, arguments);
    EXPECT_EQ(run.status, 2) << row.message;
    EXPECT_EQ(LinesOf(run.err).at(0), row.message);
    EXPECT_EQ(run.out, "") << "never ready: " << row.message;
  }
}

// The simulator program on a node of the test's own, tracing what it sees.
struct ReaderProgram {
  explicit ReaderProgram(const std::string &name, std::vector<std::string> options)
      : node(Folder(name) + "/ttyMT2"), trace(node + ".trace"), program([&] {
          options.insert(options.end(), {"--node", node, "--trace", trace});
          return options;
        }()) {}
  ToolRun Tool(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"--device", node});
    return RunTool(CMIFARE_TOOL_COMMAND, arguments);
  }
  std::string node, trace;
  SimulatorProgram program;
};

TEST(Wait, ACardPresentedLaterIsWaitedForWithASeekEveryTenthOfASecond) {
  ReaderProgram reader("later", {"--card-after", "1000"});
  ASSERT_TRUE(reader.program.ready());
  const ToolRun run = reader.Tool({"--wait", "seek"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "card A1 B2 C3 D4\n");
  EXPECT_EQ(run.err, "") << "no waiting line where standard error is no terminal";
  const std::vector<std::string> commands = TracedFrames(reader.trace, "cmd");
  const std::vector<std::string> replies = TracedFrames(reader.trace, "reply");
  ASSERT_EQ(commands.size(), replies.size());
  for (const std::string &command : commands) EXPECT_EQ(command, kSeekFrame);
  // The polls until the card came, then the card for the poll and for the
  // command's own seek.
  ASSERT_GE(replies.size(), 2u);
  EXPECT_EQ(replies[replies.size() - 1], kCardReply);
  EXPECT_EQ(replies[replies.size() - 2], kCardReply);
  const size_t polls = replies.size() - 2;
  for (size_t i = 0; i < polls; ++i) EXPECT_EQ(replies[i], kNoCardReply) << "poll " << i;
  // About ten in the second the card was away: neither a busy loop nor a
  // long sleep.
  EXPECT_GE(polls, 4u);
  EXPECT_LE(polls, 15u);
}

TEST(Wait, EveryCardCommandWaits) {
  const struct {
    std::vector<std::string> arguments;
    const char *first_line;
  } kCases[] = {
      {{"read", "4", "-k", "a:FFFFFFFFFFFF"}, "block 4"},
      {{"--quiet", "dump", Folder("dump") + "/card.eml"}, "64 of 64 blocks read into"},
      {{"auth", "1", "a", "FFFFFFFFFFFF"}, "sector 1: key A FFFFFFFFFFFF accepted"},
  };
  for (const auto &row : kCases) {
    ReaderProgram reader(row.arguments[0], {"--card-after", "600"});
    ASSERT_TRUE(reader.program.ready());
    std::vector<std::string> arguments = {"--wait=10"};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    const ToolRun run = reader.Tool(arguments);
    EXPECT_EQ(run.status, 0) << row.arguments[0] << ": " << run.err;
    EXPECT_EQ(run.out.rfind(row.first_line, 0), 0u) << run.out;
    EXPECT_EQ(TracedFrames(reader.trace, "reply").at(0), kNoCardReply) << row.arguments[0];
  }
}

TEST(Wait, NoCardInTimeIsExitOneWithTheTimeSaid) {
  ReaderProgram reader("timeout", {"--no-card"});
  ASSERT_TRUE(reader.program.ready());
  const ToolRun run = reader.Tool({"--json", "--wait=1", "seek"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "cmifare: no card presented in 1 s\n");
  EXPECT_EQ(run.out, "{\"command\":\"seek\",\"error\":\"no card presented in 1 s\"}\n")
      << "the command itself never ran";
  EXPECT_GE(run.seconds, 1.0);
  const size_t polls = TracedFrames(reader.trace, "cmd").size();
  EXPECT_GE(polls, 5u);
  EXPECT_LE(polls, 15u);
}

TEST(Wait, ALineThatFailsWhileWaitingIsExitThree) {
  ReaderProgram reader("badline", {"--no-card", "--fault-every", "1:badsum"});
  ASSERT_TRUE(reader.program.ready());
  const ToolRun run = reader.Tool({"--wait=30", "seek"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(LinesOf(run.err).at(0), "cmifare: seek: a corrupt reply (bad checksum or length) on " +
                                        reader.node + ": check the wiring and the rate");
  EXPECT_EQ(run.out, "");
}

TEST(Wait, OnATerminalALineSaysWhatItWaitsFor) {
  ReaderProgram reader("terminal", {"--no-card"});
  ASSERT_TRUE(reader.program.ready());
  PtyNode terminal;
  ASSERT_TRUE(terminal.Open(""));
  const std::vector<std::string> arguments = {"--device", reader.node, "--wait=1", "seek"};
  std::vector<std::string> words = CommandWords(CMIFARE_TOOL_COMMAND, arguments);
  std::vector<char *> argv = Argv(words);
  const pid_t child = fork();
  if (child == 0) {
    const int stderr_terminal = open(terminal.slave_path().c_str(), O_RDWR | O_NOCTTY);
    dup2(stderr_terminal, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string shown;
  pollfd master = {terminal.master(), POLLIN, 0};
  char chunk[512];
  for (ssize_t got;
       poll(&master, 1, 100) > 0 && (got = read(master.fd, chunk, sizeof chunk)) > 0;) {
    shown.append(chunk, static_cast<size_t>(got));
  }
  EXPECT_EQ(shown, "cmifare: waiting for a card on " + reader.node +
                       " ... (Ctrl-C to stop)\r\ncmifare: no card presented in 1 s\r\n");
}

TEST(Wait, ItsSecondsAreCheckedBeforeAnythingIsOpened) {
  const std::string kNotSeconds = "cmifare: --wait takes a number of seconds, 1 to 999999, not ";
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } kCases[] = {
      {{"--wait=0", "seek"}, kNotSeconds + "\"0\""},
      {{"--wait=x", "seek"}, kNotSeconds + "\"x\""},
      {{"--wait=-1", "seek"}, kNotSeconds + "\"-1\""},
      {{"--wait=1.5", "seek"}, kNotSeconds + "\"1.5\""},
      {{"--wait=1000000", "seek"}, kNotSeconds + "\"1000000\""},
      {{"--wait=", "seek"}, kNotSeconds + "\"\""},
      {{"--wait", "5", "seek"}, "cmifare: --wait takes its seconds joined to it: --wait=5"},
  };
  for (const auto &row : kCases) {
    std::vector<std::string> arguments = {"--device", "/nonexistent"};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    const ToolRun run = RunTool(CMIFARE_TOOL_COMMAND, arguments);
    EXPECT_EQ(run.status, 2) << row.message;
    EXPECT_EQ(LinesOf(run.err).at(0), row.message);
  }
}

// Four nodes where the reader's ports would be: a plain file, a link to
// nothing, a pseudo-terminal nobody answers, and the simulator last.
class DeviceAuto : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = Folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    WriteFile(Port(0), "not a line");
    ASSERT_EQ(symlink((folder_ + "/nothing").c_str(), Port(1).c_str()), 0);
    ASSERT_TRUE(silent_.Open(Port(2)));
  }
  std::string Port(int n) const { return folder_ + "/ttyMT" + std::to_string(n); }
  ToolRun Tool(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"--device", "auto", "--probe", folder_ + "/ttyMT*"});
    return RunTool(CMIFARE_TOOL_COMMAND, arguments);
  }
  // What the tool wrote to the silent terminal.
  std::string WrittenToTheSilentPort() {
    std::string written;
    pollfd master = {silent_.master(), POLLIN, 0};
    uint8_t chunk[256];
    for (ssize_t got;
         poll(&master, 1, 0) > 0 && (got = read(master.fd, chunk, sizeof chunk)) > 0;) {
      written += ToHex(chunk, static_cast<size_t>(got)) + " ";
    }
    return written;
  }

  std::string folder_;
  PtyNode silent_;
};

TEST_F(DeviceAuto, TheOnePortWhoseModuleAnswersIsFoundNamedAndUsed) {
  SimulatorProgram simulator({"--node", Port(3), "--no-card"});
  ASSERT_TRUE(simulator.ready());
  const ToolRun run = Tool({"--json", "seek"});
  EXPECT_EQ(run.status, 1) << "no card in the field: a module answering all the same";
  EXPECT_EQ(run.out, "{\"command\":\"seek\",\"card\":false}\n");
  EXPECT_EQ(run.err, "cmifare: reader found on " + Port(3) + "\n");
  EXPECT_EQ(ReadFile(Port(0)), "not a line") << "the plain file is left as it was";
  const std::string written = WrittenToTheSilentPort();
  ASSERT_FALSE(written.empty());
  for (size_t at = 0; at < written.size(); at += sizeof kSeekFrame) {
    EXPECT_EQ(written.substr(at, sizeof kSeekFrame - 1), kSeekFrame)
        << "nothing but seeks on a port that is tried: " << written;
  }
}

TEST_F(DeviceAuto, TheFoundPortServesTheWholeCommand) {
  SimulatorProgram simulator({"--node", Port(3)});
  ASSERT_TRUE(simulator.ready());
  const ToolRun run = Tool({"--wait=5", "read", "4", "-k", "a:FFFFFFFFFFFF"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(LinesOf(run.out).at(0).rfind("block 4", 0), 0u) << run.out;
}

TEST_F(DeviceAuto, NoneAnsweringIsExitThreeWithEachPortAndWhy) {
  SimulatorProgram other_module({"--node", Port(3), "--fault-every", "1:command=0x31"});
  ASSERT_TRUE(other_module.ready());
  const ToolRun run = Tool({"seek"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "cmifare: no reader module answered a seek: cannot open " + Port(0) +
                         ": not a serial line (Inappropriate ioctl for device); cannot open " +
                         Port(1) + ": No such file or directory; " + Port(2) + ": no reply; " +
                         Port(3) + ": a reply that no reader module gives to a seek\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(DeviceAuto, AProbeThatNamesNothingIsExitThree) {
  const ToolRun run =
      RunTool(CMIFARE_TOOL_COMMAND, {"--device", "auto", "--probe", folder_ + "/ttyUSB*", "seek"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "cmifare: --probe " + folder_ + "/ttyUSB* names no file\n");
}

TEST_F(DeviceAuto, ATraceThatCannotBeWrittenStopsTheRunBeforeAnyPortIsTried) {
  const std::string trace = folder_ + "/no/such/folder.trace";
  const ToolRun run = Tool({"--trace", trace, "seek"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "cmifare: cannot write the trace to " + trace + ": No such file or directory\n");
  EXPECT_EQ(WrittenToTheSilentPort(), "");
}

TEST_F(DeviceAuto, AProbeGoesWithAutoOnly) {
  const ToolRun run =
      RunTool(CMIFARE_TOOL_COMMAND, {"--device", Port(2), "--probe", folder_ + "/*", "seek"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(LinesOf(run.err).at(0), "cmifare: --probe goes with --device auto");
  EXPECT_EQ(WrittenToTheSilentPort(), "") << "nothing sent before the usage is checked";
}

TEST(DeviceAutoWithoutProbe, TriesTheReadersFourUsualPorts) {
  for (int n = 0; n < 4; ++n) {
    struct stat status;
    const std::string port = "/dev/ttyMT" + std::to_string(n);
    if (lstat(port.c_str(), &status) == 0) GTEST_SKIP() << port << " exists on this machine";
  }
  const ToolRun run = RunTool(CMIFARE_TOOL_COMMAND, {"--device", "auto", "seek"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err,
            "cmifare: no reader module answered a seek: cannot open /dev/ttyMT0: No such file or "
            "directory; cannot open /dev/ttyMT1: No such file or directory; cannot open "
            "/dev/ttyMT2: No such file or directory; cannot open /dev/ttyMT3: No such file or "
            "directory\n");
}

}  // namespace
