#include "output.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace cmifare_cli {

Output::Output(FILE *data, bool json, bool quiet)
    : data_(data),
      json_(json),
      quiet_(quiet),
      terminal_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {}

void Output::Text(const std::string &line) {
  if (json_) return;
  EndProgress();
  fprintf(data_, "%s\n", line.c_str());
  fflush(data_);
}

void Output::Record(const nlohmann::ordered_json &object) {
  if (!json_) return;
  EndProgress();
  fprintf(data_, "%s\n", object.dump().c_str());
  fflush(data_);
}

void Output::Progress(const std::string &text, int stage) {
  if (quiet_ || (!terminal_ && stage == last_stage_)) return;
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

void Output::Error(const std::string &message) {
  EndProgress();
  fprintf(stderr, "cmifare: %s\n", message.c_str());
}

void Output::Note(const std::string &message) {
  if (!quiet_) Error(message);
}

}  // namespace cmifare_cli
