// Serves a reader module on the master side of a pseudo-terminal, with
// scripted faults for tests.
#ifndef CMIFARE_TOOLS_SIMULATOR_H
#define CMIFARE_TOOLS_SIMULATOR_H

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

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
    kSplit,    // the reply goes out in pieces of `value` bytes, 2 ms apart
    kGarbage,  // `bytes` go out just before the reply
    kStale,    // the reply to the previous command goes out just before the reply
    kHangUp,   // half the reply goes out, then the line is hung up
  };
  Kind kind;
  int value = 0;
  std::vector<uint8_t> bytes;
};

// Parses "N:kind[=value]", value in decimal or 0x hex, hex bytes for raw and
// garbage. Returns false on anything else.
bool ParseFault(const std::string &text, int *command_number, Fault *fault);

struct SimulatorOptions {
  bool trace = false;                        // hex of every frame on standard error
  std::string dump_path;                     // saved after every successful write
  std::map<int, std::vector<Fault>> faults;  // by command number, from 1
  int fault_every = 0;                       // also: every Nth command gets `periodic_fault`
  Fault periodic_fault{Fault::kNoReply, 0, {}};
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

 private:
  // Returns true when the line is to be hung up.
  bool Respond(int master, const uint8_t *frame, size_t length);
  void SaveDump() const;

  ReaderModule module_;
  SimulatorOptions options_;
  CommandFrameReader reader_;
  std::vector<uint8_t> last_reply_;
  int commands_seen_ = 0;
};

// Writes all of `bytes`, waiting for room as needed.
void WriteAll(int fd, const uint8_t *bytes, size_t length);

}  // namespace cmifare_tools

#endif  // CMIFARE_TOOLS_SIMULATOR_H
