// What the tool says: data on standard output (lines for people, or one
// JSON object per line with --json), messages and progress on standard
// error; progress as one updating line on a terminal, plain lines
// otherwise, none with --quiet.
#ifndef CMIFARE_TOOLS_CLI_OUTPUT_H
#define CMIFARE_TOOLS_CLI_OUTPUT_H

#include <stdio.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace cmifare_cli {

// Exit statuses, one table for scripts.
enum Exit {
  kDone = 0,
  kCardSaidNo = 1,  // no card, key refused, block refused, partial dump, read-back mismatch,
                    // or a write the safety rules refuse
  kUsage = 2,
  kLineFailed = 3,  // cannot open the device, no reply, write error
};

class Output {
 public:
  Output(FILE *data, bool json, bool quiet);
  ~Output();
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  bool json() const { return json_; }
  // The command every JSON line names.
  void set_command(const std::string &command) { command_ = command; }
  // A stream for the library's own texts (it prints a few on standard
  // output, which is for data here): they go to standard error, and the
  // tool's next message starts on a line of its own.
  FILE *LibraryStream();

  // A line for people; nothing with --json.
  void Text(const std::string &line);
  // A JSON object, "command" first; nothing without --json.
  void Record(const nlohmann::ordered_json &object);
  // On a terminal every call updates the line; otherwise only the first
  // call of each `stage` (a sector, say) prints one.
  void Progress(const std::string &text, int stage);
  void EndProgress();
  // "cmifare: message" on standard error, also with --quiet; with --json
  // also {"command": ..., "error": message} on standard output.
  void Error(const std::string &message);
  // The same, but not with --quiet.
  void Note(const std::string &message);

 private:
  static ssize_t WriteLibraryText(void *cookie, const char *bytes, size_t size);
  void Message(const std::string &message);
  void EndLibraryLine();

  FILE *data_;
  FILE *library_ = nullptr;
  std::string command_;
  bool library_line_open_ = false;
  bool json_, quiet_;
  bool terminal_;
  bool progress_shown_ = false;
  int last_stage_ = -1;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_OUTPUT_H
