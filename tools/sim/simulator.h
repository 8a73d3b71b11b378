// Serves a reader module on the master side of a pseudo-terminal, with
// scripted faults for tests.
#ifndef CMIFARE_TOOLS_SIMULATOR_H
#define CMIFARE_TOOLS_SIMULATOR_H

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/trace.h"
#include "reader_module.h"

namespace cmifare_tools {

struct Fault {
  enum Kind {
    kNoReply,  // the command goes unanswered
    kDelay,    // the reply is sent `value` ms late
    kBadSum,   // the reply's checksum is off by one
    kModule,   // the reply carries module code `value`
    kCommand,  // the reply carries command code `value`
    kStatus,   // the reply carries status byte `value`
    kResult,   // the reply carries result byte `value`
    kShort,    // the reply has no result byte: 8 bytes
    kRaw,      // `bytes` are sent in place of the reply
    kSplit,    // the reply goes out in pieces of `value` bytes, 2 ms apart; pieces
               // smaller than the reply each wait until the reader has read the last
    kGarbage,  // `bytes` go out just before the reply
    kStale,    // the reply to the previous command goes out just before the reply; with
               // `value`, in a write of its own, `value` ms ahead of the reply
    kHangUp,   // half of what was to go out goes out, then the line is hung up
    kNoWrite,  // a write is acknowledged with result 1 and nothing is stored
    kTwice,    // the reply goes out twice, in one write; with `value`, the copy goes
               // out `value` ms after the reply, in a write of its own
    kShift,    // the previous reply (as for kStale) goes out in place of the reply,
               // which is held until the next command arrives and then goes out just
               // ahead of that one's reply: in the same write, or with `value`, in a
               // write of its own `value` ms ahead (see Simulator::HoldIfShifted)
  };
  Kind kind;
  int value = 0;
  std::vector<uint8_t> bytes;
};

// A number in 0..INT_MAX, in decimal or 0x hex: digits only, no sign or space.
bool ParseNumber(const std::string &text, int *number);

// Parses "N:kind[=value]", value in decimal or 0x hex (0 to INT_MAX), hex
// bytes for raw and garbage; stale, twice and shift take a value or none (0).
// Returns false on anything else.
bool ParseFault(const std::string &text, int *command_number, Fault *fault);

struct SimulatorOptions {
  std::shared_ptr<TraceWriter> trace;  // every frame and time-out, when set
  // Saves the card after every write, when set; false with `error`.
  std::function<bool(const Card &card, std::string *error)> save;
  std::map<int, std::vector<Fault>> faults;  // by command number, from 1
  int fault_every = 0;                       // also: every Nth command gets `periodic_fault`
  Fault periodic_fault{Fault::kNoReply, 0, {}};
  // With `replaying`, commands are answered from `recording` instead of by
  // the card, and `replay_timing` keeps the recorded gaps.
  bool replaying = false;
  std::vector<RecordedExchange> recording;
  bool replay_timing = false;
};

class Simulator {
 public:
  Simulator(const ReaderModule &module, SimulatorOptions options)
      : module_(module), options_(std::move(options)) {}

  // Answers command frames read from `master` until `stop` is set or a
  // hang-up fault fires; returns true in the second case.
  bool Serve(int master, const std::atomic<bool> &stop);

  int commands_seen() const { return commands_seen_; }
  const ReaderModule &module() const { return module_; }

  // Replay: the commands that matched the recording, and whether the
  // session went as recorded (every command matched, none left over).
  int commands_matched() const { return commands_matched_; }
  bool replay_held() const {
    return commands_matched_ == commands_seen_ &&
           commands_seen_ == static_cast<int>(options_.recording.size());
  }

 private:
  // Returns true when the line is to be hung up.
  bool Respond(int master, const uint8_t *frame, size_t length);
  std::vector<Fault> FaultsOf(int command_number) const;
  // What goes out as the reply: `reply`, or with a shift the previous one,
  // `reply` being held until the next command.
  std::vector<uint8_t> HoldIfShifted(const std::vector<uint8_t> &reply, const Fault *shift);
  void Replay(int master, const uint8_t *frame, size_t length);
  void SaveDump() const;

  ReaderModule module_;
  SimulatorOptions options_;
  CommandFrameReader reader_;
  std::vector<uint8_t> last_reply_;
  // The reply a shift fault holds back, and the pause it keeps ahead of the
  // next command's reply.
  std::vector<uint8_t> held_reply_;
  int held_pause_ms_ = 0;
  int commands_seen_ = 0;
  int commands_matched_ = 0;
};

// Writes all of `bytes`, waiting for room as needed.
void WriteAll(int fd, const uint8_t *bytes, size_t length);

}  // namespace cmifare_tools

#endif  // CMIFARE_TOOLS_SIMULATOR_H
