#include "command_line/output.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace cmifare_cli {

Output::Output(FILE *data, bool json, bool quiet)
    : data_(data),
      json_(json),
      quiet_(quiet),
      terminal_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {}

Output::~Output() {
  if (library_ != nullptr) fclose(library_);
}

ssize_t Output::WriteLibraryText(void *cookie, const char *bytes, size_t size) {
  Output *output = static_cast<Output *>(cookie);
  if (size == 0) return 0;
  output->EndProgress();
  fwrite(bytes, 1, size, stderr);
  fflush(stderr);
  output->library_line_open_ = bytes[size - 1] != '\n';
  return static_cast<ssize_t>(size);
}

FILE *Output::LibraryStream() {
  if (library_ == nullptr) {
    library_ = fopencookie(this, "w", {nullptr, &Output::WriteLibraryText, nullptr, nullptr});
    if (library_ != nullptr) setvbuf(library_, nullptr, _IONBF, 0);
  }
  return library_;
}

void Output::EndLibraryLine() {
  if (!library_line_open_) return;
  fputc('\n', stderr);
  library_line_open_ = false;
}

void Output::Text(const std::string &line) {
  if (json_) return;
  EndProgress();
  fprintf(data_, "%s\n", line.c_str());
  fflush(data_);
}

void Output::Record(const nlohmann::ordered_json &object) {
  if (!json_) return;
  EndProgress();
  nlohmann::ordered_json line = {{"command", command_}};
  line.update(object);
  // A file name or an operand may hold bytes that are no UTF-8: they
  // become U+FFFD rather than end the run.
  const std::string text =
      line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  fprintf(data_, "%s\n", text.c_str());
  fflush(data_);
}

void Output::Progress(const std::string &text, int stage) {
  if (quiet_ || (!terminal_ && stage == last_stage_)) return;
  EndLibraryLine();
  last_stage_ = stage;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  char seconds[32];
  snprintf(seconds, sizeof seconds, ", %.1f s", elapsed);
  if (terminal_) {
    fprintf(stderr, "\r\033[K%s%s", text.c_str(), seconds);
    progress_shown_ = true;
  } else {
    fprintf(stderr, "%s%s\n", text.c_str(), seconds);
  }
  fflush(stderr);
}

void Output::EndProgress() {
  last_stage_ = -1;
  if (!progress_shown_) return;
  fprintf(stderr, "\r\033[K");
  fflush(stderr);
  progress_shown_ = false;
}

void Output::Message(const std::string &message) {
  EndProgress();
  EndLibraryLine();
  fprintf(stderr, "cmifare: %s\n", message.c_str());
}

void Output::Error(const std::string &message) {
  Message(message);
  Record({{"error", message}});
}

void Output::Note(const std::string &message) {
  if (!quiet_) Message(message);
}

}  // namespace cmifare_cli
