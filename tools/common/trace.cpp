#include "trace.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/hex.h"
#include "common/words.h"

namespace cmifare_tools {

TraceWriter::~TraceWriter() {
  if (owned_) fclose(file_);
}

bool TraceWriter::Open(const std::string &path) {
  start_ = std::chrono::steady_clock::now();
  if (path == "-") {
    file_ = stderr;
    return true;
  }
  file_ = fopen(path.c_str(), "w");
  owned_ = file_ != nullptr;
  return owned_;
}

double TraceWriter::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void TraceWriter::Line(const char *what, const uint8_t *bytes, size_t length, double seconds) {
  if (file_ == nullptr) return;
  if (length == 0) {
    fprintf(file_, "%.6f %s\n", seconds, what);
  } else {
    fprintf(file_, "%.6f %s %s\n", seconds, what, ToHex(bytes, length).c_str());
  }
  fflush(file_);
}

namespace {

bool ParseKind(const std::string &word, TraceEntry::Kind *kind) {
  if (word == "cmd")
    *kind = TraceEntry::kCommand;
  else if (word == "reply")
    *kind = TraceEntry::kReply;
  else if (word == "noreply")
    *kind = TraceEntry::kNoReply;
  else
    return false;
  return true;
}

// Seconds as digits with an optional fraction, nothing else.
bool ParseSeconds(const std::string &word, double *seconds) {
  if (word.empty() || word.size() > 20 || word.find_first_not_of("0123456789.") != word.npos) {
    return false;
  }
  char *end = nullptr;
  *seconds = strtod(word.c_str(), &end);
  return *end == '\0';
}

// One line of a trace: false with `problem` set when it is malformed.
bool ParseLine(const std::string &line, TraceEntry *entry, std::string *problem) {
  std::istringstream words(line);
  std::string time, kind;
  words >> time >> kind;
  if (!ParseSeconds(time, &entry->seconds)) {
    *problem = "expected seconds since the start, got " + QuotedFromFile(time);
    return false;
  }
  if (!ParseKind(kind, &entry->kind)) {
    *problem = "expected cmd, reply or noreply, got " + QuotedFromFile(kind);
    return false;
  }
  std::string rest;
  std::getline(words, rest);
  if (!ParseHex(rest, &entry->bytes)) {
    *problem = "the bytes are not hex pairs";
    return false;
  }
  const bool needs_bytes = entry->kind != TraceEntry::kNoReply;
  if (needs_bytes == entry->bytes.empty()) {
    *problem = needs_bytes ? "no bytes after " + kind : "noreply takes no bytes";
    return false;
  }
  return true;
}

std::string At(const std::string &name, int line) {
  return name + ":" + std::to_string(line) + ": ";
}

}  // namespace

bool ParseTrace(const std::string &text, const std::string &name, std::vector<TraceEntry> *entries,
                std::string *error) {
  entries->clear();
  // Line by line out of `text`, not through a stream: a long recording is
  // not copied whole once more.
  size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    TraceEntry entry;
    std::string problem;
    if (!ParseLine(line, &entry, &problem)) {
      *error = At(name, number) + problem;
      return false;
    }
    entry.line = number;
    entries->push_back(std::move(entry));
  }
  return true;
}

bool GroupExchanges(const std::vector<TraceEntry> &entries, const std::string &name,
                    std::vector<RecordedExchange> *exchanges, std::string *error) {
  exchanges->clear();
  double command_time = 0;
  for (const TraceEntry &entry : entries) {
    if (entry.kind == TraceEntry::kCommand) {
      exchanges->push_back(RecordedExchange{entry.bytes, {}, 0, entry.line, entry.seconds, 0});
      command_time = entry.seconds;
      continue;
    }
    if (exchanges->empty()) {
      *error = At(name, entry.line) + "a reply before any command";
      return false;
    }
    RecordedExchange &last = exchanges->back();
    if (entry.kind == TraceEntry::kNoReply) ++last.timeouts;
    if (entry.kind == TraceEntry::kReply) {
      if (last.replies.empty()) last.gap_seconds = std::max(0.0, entry.seconds - command_time);
      last.replies.push_back(entry.bytes);
    }
  }
  return true;
}

bool ReadWholeFile(const std::string &path, std::string *contents, std::string *error) {
  struct stat status;
  // A folder opens as a stream, and reads as an empty file.
  const bool folder = stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  std::ifstream file(path, std::ios::binary);
  if (folder || !file) {
    *error = path + ": " + strerror(folder ? EISDIR : errno);
    return false;
  }
  std::ostringstream buffer;
  buffer << file.rdbuf();
  *contents = buffer.str();
  return true;
}

bool ReadRecording(const std::string &path, std::vector<RecordedExchange> *exchanges,
                   std::string *error) {
  std::string text;
  std::vector<TraceEntry> entries;
  return ReadWholeFile(path, &text, error) && ParseTrace(text, path, &entries, error) &&
         GroupExchanges(entries, path, exchanges, error);
}

}  // namespace cmifare_tools
