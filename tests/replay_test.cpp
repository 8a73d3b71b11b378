// A session recorded against the simulated card, replayed through the
// library on a real line; and the trace reader's handling of bad files.
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "common/trace.h"
#include "simulator.h"
#include "support/card_line.h"

namespace {

using namespace cmifare_tools;

struct Step {
  enum Kind { kSeek, kVerify, kRead, kWrite } kind;
  int selector;
  std::vector<jbyte> bytes;
};

const std::vector<jbyte> kFactoryKey(6, -1);

// The trace's lines, each as what follows its "seconds.micros " stamp, or
// "malformed: ..." when the stamp is not seconds with 6 decimals.
std::vector<std::string> Unstamped(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    const size_t dot = line.find('.'), space = line.find(' ');
    const bool stamped = dot != std::string::npos && dot > 0 && space == dot + 7 &&
                         line.find_first_not_of("0123456789") == dot &&
                         line.find_first_not_of("0123456789", dot + 1) == space;
    lines.push_back(stamped ? line.substr(space + 1) : "malformed: " + line);
  }
  return lines;
}
const std::vector<jbyte> kData = Signed(HexBytes("00112233445566778899AABBCCDDEEFF"));

const std::vector<Step> kSession = {
    {Step::kSeek, 0, {}}, {Step::kVerify, 1, kFactoryKey},
    {Step::kRead, 4, {}}, {Step::kWrite, 4, kData},
    {Step::kRead, 4, {}},  // the recording gives this one no reply
    {Step::kRead, 4, {}}, {Step::kVerify, 1, std::vector<jbyte>(6, 0)},
    {Step::kRead, 4, {}}, {Step::kSeek, 0, {}},
};

class Replay : public CardLine {
 protected:
  // Runs `steps` against a simulator with `options`; the results, and for
  // each read the bytes it copied.
  std::vector<std::string> Run(const std::vector<Step> &steps, SimulatorOptions options) {
    Simulator simulator(ReaderModule(Card::FactoryFresh(), true), std::move(options));
    std::atomic<bool> stop{false};
    std::thread peer([&] { simulator.Serve(line_.master(), stop); });
    std::vector<std::string> results;
    for (const Step &step : steps) {
      FakeArray bytes(step.bytes), out(16);
      jint result = 0;
      switch (step.kind) {
        case Step::kSeek:
          result = Seek(out);
          break;
        case Step::kVerify:
          result = Verify(step.selector, 0x60, bytes, 6);
          break;
        case Step::kRead:
          result = Read(step.selector, out);
          break;
        case Step::kWrite:
          result = Write(step.selector, bytes, 16);
          break;
      }
      std::string text = std::to_string(result);
      if (step.kind == Step::kRead && result == 16) {
        const Bytes copied(out.contents.begin(), out.contents.end());
        text += " " + cmifare_tools::ToHex(copied.data(), copied.size());
      }
      results.push_back(text);
    }
    stop = true;
    peer.join();
    matched_ = simulator.commands_matched();
    held_ = simulator.replay_held();
    return results;
  }

  SimulatorOptions Replaying(const std::string &path) {
    SimulatorOptions options;
    options.replaying = true;
    std::string error;
    EXPECT_TRUE(ReadRecording(path, &options.recording, &error)) << error;
    return options;
  }

  std::string Recorded() {
    const std::string path = testing::TempDir() + "replay_test.trace";
    SimulatorOptions options;
    options.trace = std::make_shared<TraceWriter>();
    EXPECT_TRUE(options.trace->Open(path));
    options.faults[5].push_back(Fault{Fault::kNoReply, 0, {}});
    recorded_ = Run(kSession, options);
    return path;
  }

  std::vector<std::string> recorded_;
  int matched_ = 0;
  bool held_ = false;
};

TEST_F(Replay, RecordedSessionReplaysWithTheSameResults) {
  const std::string path = Recorded();
  ASSERT_EQ(recorded_.size(), kSession.size());
  EXPECT_EQ(recorded_[0], "1");
  EXPECT_EQ(recorded_[2], "16 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(recorded_[4], "-2");
  EXPECT_EQ(recorded_[5], "16 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  EXPECT_EQ(recorded_[6], "-1");
  EXPECT_EQ(recorded_[7], "-1") << "a refused key drops the card";

  std::string text, error;
  ASSERT_TRUE(ReadWholeFile(path, &text, &error)) << error;
  const std::vector<std::string> lines = Unstamped(text);
  ASSERT_GE(lines.size(), 10u) << text;
  EXPECT_EQ(lines[0], "cmd 1E 00 08 05 00 FF 30 5A");
  EXPECT_EQ(lines[1], "reply 1E 00 0D 05 00 01 30 01 A1 B2 C3 D4 4C");
  EXPECT_EQ(lines[8], "cmd 1E 00 09 05 00 FF 35 04 64") << "the fifth command";
  EXPECT_EQ(lines[9], "noreply");

  EXPECT_EQ(Run(kSession, Replaying(path)), recorded_);
  EXPECT_EQ(matched_, static_cast<int>(kSession.size()));
  EXPECT_TRUE(held_);
  unlink(path.c_str());
}

TEST_F(Replay, ChangedCommandIsCaughtAndRefused) {
  const std::string path = Recorded();
  std::vector<Step> changed = kSession;
  changed[2].selector = 5;
  const std::vector<std::string> replayed = Run(changed, Replaying(path));
  EXPECT_EQ(replayed[2], "-1") << "answered with status byte 2";
  EXPECT_EQ(replayed[5], recorded_[5]) << "the rest of the session goes on as recorded";
  EXPECT_EQ(matched_, static_cast<int>(kSession.size()) - 1);
  EXPECT_FALSE(held_);

  std::vector<Step> shorter(kSession.begin(), kSession.end() - 1);
  Run(shorter, Replaying(path));
  EXPECT_EQ(matched_, static_cast<int>(shorter.size()));
  EXPECT_FALSE(held_) << "a recorded command never sent";
  unlink(path.c_str());
}

TEST(TraceReader, MalformedLinesAreNamedByFileAndLine) {
  const struct {
    std::string text;
    std::string error;
  } kCases[] = {
      {"0.1 cmd 1E\nbanana\n", "t.trace:2: expected seconds since the start, got \"banana\""},
      {"0.1 command 1E\n", "t.trace:1: expected cmd, reply or noreply, got \"command\""},
      {"# note\n\n0.1 cmd 1E 0G\n", "t.trace:3: the bytes are not hex pairs"},
      {"0.1 cmd 1E 0\n", "t.trace:1: the bytes are not hex pairs"},
      {"0.1 cmd\n", "t.trace:1: no bytes after cmd"},
      {"0.1 cmd 1E\n0.2 noreply 1E\n", "t.trace:2: noreply takes no bytes"},
      {"-1 cmd 1E\n", "t.trace:1: expected seconds since the start, got \"-1\""},
      {"0.5 reply 1E 00\n0.6 cmd 1E\n", "t.trace:1: a reply before any command"},
      // A file's bytes never reach a terminal as a control sequence.
      {"\x1B[2J\x07 cmd 1E\n", "t.trace:1: expected seconds since the start, got \"?[2J?\""},
      {"0.1 \x1B]0;x\x07\n", "t.trace:1: expected cmd, reply or noreply, got \"?]0;x?\""},
      {"0.1 cmd 1E\n" + std::string(60, '9') + "x cmd 1E\n",
       "t.trace:2: expected seconds since the start, got \"" + std::string(40, '9') + "...\""},
  };
  for (const auto &c : kCases) {
    std::vector<TraceEntry> entries;
    std::vector<RecordedExchange> exchanges;
    std::string error;
    const bool read = ParseTrace(c.text, "t.trace", &entries, &error) &&
                      GroupExchanges(entries, "t.trace", &exchanges, &error);
    EXPECT_FALSE(read) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

TEST(TraceReader, GroupsRepliesAndGapsByCommand) {
  std::vector<TraceEntry> entries;
  std::vector<RecordedExchange> exchanges;
  std::string error;
  ASSERT_TRUE(
      ParseTrace("1.000000 cmd 1E 01\r\n1.250000 reply 0A\n1.3 reply 0B 0C\n"
                 "2.0 cmd 1E 02\n3.0 noreply\n  # done\n4.0 cmd 1E 03\n",
                 "t", &entries, &error));
  ASSERT_TRUE(GroupExchanges(entries, "t", &exchanges, &error));
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(exchanges[0].command, HexBytes("1E 01"));
  EXPECT_EQ(exchanges[0].replies, (std::vector<Bytes>{HexBytes("0A"), HexBytes("0B 0C")}));
  EXPECT_NEAR(exchanges[0].gap_seconds, 0.25, 1e-9);
  EXPECT_TRUE(exchanges[1].replies.empty());
  EXPECT_EQ(exchanges[2].line, 7);
  EXPECT_FALSE(ReadRecording("/nonexistent/x.trace", &exchanges, &error));
  EXPECT_EQ(error, "/nonexistent/x.trace: No such file or directory");
}

}  // namespace
