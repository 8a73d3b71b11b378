// The bash completion of cmifare and cmifare-sim, as the build writes it,
// asked as bash asks it: the words so far and the one under the cursor, in a
// folder that holds one file.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tool_run.h"

namespace {

// Each word as often as it is offered.
using Words = std::multiset<std::string>;

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::TempDir() + "completion";
    mkdir(folder_.c_str(), 0700);
    const std::string file = folder_ + "/card.bin";
    FILE *card = fopen(file.c_str(), "w");
    ASSERT_NE(card, nullptr);
    fclose(card);
  }

  // What the script's function offers for `words`, the last the one being
  // completed.
  Words Offered(const char *script, const char *function, const std::vector<std::string> &words) {
    std::vector<std::string> arguments = {
        "-c",
        "cd \"$1\" && . \"$2\" && f=$3 && shift 3 && COMP_WORDS=(\"$@\") && "
        "COMP_CWORD=$(($# - 1)) && { $f; printf '%s\\n' \"${COMPREPLY[@]}\"; }",
        "bash",
        folder_,
        script,
        function};
    arguments.insert(arguments.end(), words.begin(), words.end());
    const ToolRun run = RunTool("bash", arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    Words offered;
    size_t start = 0;
    for (size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end > start) offered.insert(run.out.substr(start, end - start));
    }
    return offered;
  }
  Words Tool(const std::vector<std::string> &words) {
    return Offered(CMIFARE_COMPLETION, "_cmifare", words);
  }
  Words Simulator(const std::vector<std::string> &words) {
    return Offered(CMIFARE_SIM_COMPLETION, "_cmifare_sim", words);
  }

  std::string folder_;
};

bool Holds(const Words &offered, const Words &expected) {
  return std::includes(offered.begin(), offered.end(), expected.begin(), expected.end());
}

TEST_F(Completion, TheToolOffersWhatEachWordTakes) {
  const struct {
    std::vector<std::string> words;
    Words offered;
  } kCases[] = {
      {{"cmifare", "in"}, {"info"}},
      {{"cmifare", "--json", "inf"}, {"info"}},
      {{"cmifare", "--wait", "se"}, {"seek"}},  // --wait's seconds are never a word of their own
      {{"cmifare", "--wa"}, {"--wait"}},
      {{"cmifare", "seek", "--pro"}, {"--probe"}},
      {{"cmifare", "--device", "a"}, {"auto"}},
      {{"cmifare", "--device", ""},
       {"auto", "/dev/ttyMT0", "/dev/ttyMT1", "/dev/ttyMT2", "/dev/ttyMT3", "card.bin"}},
      {{"cmifare", "--device", "auto", "--probe", "c"}, {"card.bin"}},
      {{"cmifare", "--baud", "115"}, {"115200", "1152000"}},
      {{"cmifare", "--baud", "3"}, {"38400", "3000000", "3500000"}},
      {{"cmifare", "read", "4", "-k", ""}, {"a:", "b:"}},
      {{"cmifare", "keys", "-k", "b"}, {"b:"}},
      {{"cmifare", "dump", "x.bin", "--format", ""}, {"bin", "eml", "json", "mct"}},
      {{"cmifare", "view", "c"}, {"card.bin"}},
      {{"cmifare", "ndef", ""}, {"format", "read", "write"}},
  };
  for (const auto &row : kCases) {
    std::string line;
    for (const std::string &word : row.words) line += "'" + word + "' ";
    EXPECT_EQ(Tool(row.words), row.offered) << line;
  }
}

TEST_F(Completion, EveryRateAndEveryCommandIsOffered) {
  EXPECT_EQ(Tool({"cmifare", "--baud", ""}),
            Words({"2400", "4800", "9600", "19200", "38400", "57600", "115200", "230400", "460800",
                   "921600", "1000000", "1152000", "1500000", "2000000", "2500000", "3000000",
                   "3500000", "4000000"}));
  EXPECT_TRUE(Holds(Tool({"cmifare", ""}),
                    {"seek", "auth", "read", "write", "keys", "dump", "restore", "raw", "value",
                     "mad", "ndef", "format", "info", "view", "diff", "acl", "trace"}));
  EXPECT_TRUE(Holds(Tool({"cmifare", "--"}), {"--device", "--probe", "--wait", "--baud"}));
}

// A shell run outside an interactive completion cannot show it: after -k's
// "a:" no space may be added, since the key follows; after a whole word one is.
TEST_F(Completion, TheKeysTypeIsCompletedWithNoSpaceAfterIt) {
  std::ifstream script(CMIFARE_COMPLETION);
  std::string line, key_case, device_case;
  while (std::getline(script, line)) {
    if (line.rfind("    -k) ", 0) == 0) key_case = line;
    if (line.rfind("    --device) ", 0) == 0) device_case = line;
  }
  EXPECT_NE(key_case.find("compopt -o nospace"), std::string::npos) << key_case;
  EXPECT_EQ(device_case.find("nospace"), std::string::npos) << device_case;
}

TEST_F(Completion, TheSimulatorOffersItsOptionsAndFilesWhereTheyTakeOne) {
  const struct {
    std::vector<std::string> words;
    Words offered;
  } kCases[] = {
      {{"cmifare-sim", "--card-"}, {"--card-after", "--card-for"}},
      {{"cmifare-sim", "--no-card", "--fa"}, {"--fault", "--fault-every"}},
      {{"cmifare-sim", "--dump", ""}, {"card.bin"}},
      {{"cmifare-sim", "--node", "x", "--trace", "c"}, {"card.bin"}},
      {{"cmifare-sim", "--card", ""}, {"mini", "1k", "2k", "4k"}},
      {{"cmifare-sim", "--uid", ""}, {}},
      {{"cmifare-sim", "--card-after", ""}, {}},
  };
  for (const auto &row : kCases) {
    std::string line;
    for (const std::string &word : row.words) line += "'" + word + "' ";
    EXPECT_EQ(Simulator(row.words), row.offered) << line;
  }
  EXPECT_TRUE(
      Holds(Simulator({"cmifare-sim", "-"}),
            {"-h", "--help", "--node", "--card", "--dump", "--uid", "--no-card", "--card-after",
             "--card-for", "--trace", "--fault", "--fault-every", "--replay", "--replay-timing"}));
}

}  // namespace
