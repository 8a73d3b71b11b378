// The frame trace that the simulator and the command-line tool write, and
// that the simulator replays: one line per frame or time-out,
//   0.000123 cmd 1E 00 08 05 00 FF 30 5A
//   0.000187 reply 1E 00 0D 05 00 01 30 01 A1 B2 C3 D4 4C
//   1.000412 noreply
// seconds since the start with 6 decimals, then what happened, then the
// bytes in hex. Blank lines and lines starting with # are ignored.
#ifndef CMIFARE_TOOLS_TRACE_H
#define CMIFARE_TOOLS_TRACE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

namespace cmifare_tools {

class TraceWriter {
 public:
  TraceWriter() = default;
  ~TraceWriter();
  TraceWriter(const TraceWriter &) = delete;
  TraceWriter &operator=(const TraceWriter &) = delete;

  // "-" is standard error. False, with errno set, when the file cannot be
  // created.
  bool Open(const std::string &path);
  bool is_open() const { return file_ != nullptr; }

  // Seconds since Open.
  double Elapsed() const;
  // `at` is when the command went out (Elapsed), if not now.
  void Command(const uint8_t *frame, size_t length, double at = -1) {
    Line("cmd", frame, length, at < 0 ? Elapsed() : at);
  }
  void Reply(const uint8_t *frame, size_t length) { Line("reply", frame, length, Elapsed()); }
  void NoReply() { Line("noreply", nullptr, 0, Elapsed()); }

 private:
  void Line(const char *what, const uint8_t *bytes, size_t length, double seconds);

  FILE *file_ = nullptr;
  bool owned_ = false;
  std::chrono::steady_clock::time_point start_;
};

struct TraceEntry {
  enum Kind { kCommand, kReply, kNoReply };
  double seconds;
  Kind kind;
  std::vector<uint8_t> bytes;
  int line;
};

// Parses a whole trace. On a malformed line returns false with `error` set
// to "NAME:LINE: what is wrong".
bool ParseTrace(const std::string &text, const std::string &name, std::vector<TraceEntry> *entries,
                std::string *error);

// One recorded command with what answered it: the bytes of each reply line
// (none for a time-out) and the gap from the command to the first reply.
struct RecordedExchange {
  std::vector<uint8_t> command;
  std::vector<std::vector<uint8_t>> replies;
  double gap_seconds = 0;
  int line = 0;
  double seconds = 0;  // when the command went out
  int timeouts = 0;    // noreply lines after it
};

// Groups the entries by command. A reply before the first command is an
// error, reported like a malformed line.
bool GroupExchanges(const std::vector<TraceEntry> &entries, const std::string &name,
                    std::vector<RecordedExchange> *exchanges, std::string *error);

// Reads and groups the trace file at `path`; `error` names the file.
bool ReadRecording(const std::string &path, std::vector<RecordedExchange> *exchanges,
                   std::string *error);

// The whole of a file, or false with `error` naming it.
bool ReadWholeFile(const std::string &path, std::string *contents, std::string *error);

}  // namespace cmifare_tools

#endif  // CMIFARE_TOOLS_TRACE_H
