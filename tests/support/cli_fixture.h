// The command-line tool end to end: the real program on a pseudo-terminal
// against the simulated card, which the test inspects afterwards; cards
// and helpers the tool's tests share.
#ifndef CMIFARE_TESTS_CLI_FIXTURE_H
#define CMIFARE_TESTS_CLI_FIXTURE_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "simulator.h"
#include "support/simulated_line.h"
#include "support/tool_run.h"

using namespace cmifare_tools;
using Bytes = std::vector<uint8_t>;
using nlohmann::json;

inline Bytes Hex(const std::string &text) {
  Bytes bytes;
  EXPECT_TRUE(ParseHex(text, &bytes)) << text;
  return bytes;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

inline void WriteFile(const std::string &path, const std::string &contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

inline void SetBlock(Card *card, int block, const std::string &hex) {
  const Bytes bytes = Hex(hex);
  ASSERT_EQ(bytes.size(), 16u);
  std::copy(bytes.begin(), bytes.end(), card->block(block));
}

// Block `n` of `card` in hex digits, as dump files and JSON records spell it.
inline std::string BlockDigits(const Card &card, int n) {
  std::string digits;
  char pair[3];
  for (int i = 0; i < 16; ++i) {
    snprintf(pair, sizeof pair, "%02X", card.block(n)[i]);
    digits += pair;
  }
  return digits;
}

// A factory-fresh 1K card with data of its own in every data block.
inline Card PatternCard() {
  Card card = Card::FactoryFresh();
  for (int block = 1; block < 64; ++block) {
    if (Geometry::IsTrailer(block)) continue;
    for (int i = 0; i < 16; ++i) card.block(block)[i] = static_cast<uint8_t>(block * 16 + i);
  }
  return card;
}

// The pattern card with keys of its own on three sectors: sector 2 (A0.. /
// B0.., data written with key B only), sector 5 (key A D3F7.., key B
// readable), sector 9 (key A 4D3A.., key B 1A98.., key B the only one that
// may read or write).
inline Card FieldCard() {
  Card card = PatternCard();
  SetBlock(&card, 11, "A0A1A2A3A4A5 787788 69 B0B1B2B3B4B5");
  SetBlock(&card, 23, "D3F7D3F7D3F7 FF0780 69 FFFFFFFFFFFF");
  SetBlock(&card, 39, "4D3A99C351DD 0F00FF 69 1A982C7E459A");
  return card;
}

class Cli : public SimulatedLine {
 protected:
  // Serves `card` until Stop, tracing what the simulator sees.
  void Serve(const Card &card, SimulatorOptions options = {}) {
    Stop();
    trace_path_ = testing::TempDir() +
                  ::testing::UnitTest::GetInstance()->current_test_suite()->name() + "_sim.trace";
    options.trace = std::make_shared<TraceWriter>();
    ASSERT_TRUE(options.trace->Open(trace_path_));
    SimulatedLine::Serve(card, std::move(options));
  }
  // The commands the simulator saw, as hex.
  std::vector<std::string> CommandsSeen() {
    Stop();
    std::vector<std::string> commands;
    std::istringstream lines(ReadFile(trace_path_));
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(" cmd ");
      if (at != std::string::npos) commands.push_back(line.substr(at + 5));
    }
    return commands;
  }

  ToolRun Tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--device", line_.slave_path()});
    return RunTool(CMIFARE_TOOL_COMMAND, arguments);
  }

  std::string Temp(const std::string &name) { return testing::TempDir() + name; }

  std::string trace_path_;
};

// The simulator program serving a node of its own while a test runs.
class SimulatorProgram : public ReadyProgram {
 public:
  explicit SimulatorProgram(const std::vector<std::string> &arguments)
      : ReadyProgram(CMIFARE_SIM_COMMAND, arguments) {}
};

inline std::vector<std::string> LinesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Every line of a --json run is one object.
inline std::vector<json> JsonLines(const std::string &out) {
  std::vector<json> objects;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    objects.push_back(json::parse(line));
    EXPECT_TRUE(objects.back().is_object()) << line;
  }
  return objects;
}

inline Geometry Size(const char *name) {
  Geometry geometry;
  EXPECT_TRUE(Geometry::FromName(name, &geometry)) << name;
  return geometry;
}

#endif  // CMIFARE_TESTS_CLI_FIXTURE_H
