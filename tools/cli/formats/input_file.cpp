#include "formats/input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace cmifare_cli {

namespace {

bool standard_input_read = false;

bool Fail(std::string *error, const std::string &name) {
  *error = name + ": " + strerror(errno);
  return false;
}

bool ReadAll(int fd, const std::string &name, const InputLimit &limit, std::string *contents,
             std::string *error) {
  contents->clear();
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(error, name);
    if (got == 0) return true;
    contents->append(chunk, static_cast<size_t>(got));
    if (contents->size() > limit.bytes) {
      *error = name + ": more than " + limit.size_words + ", too large to read as " + limit.read_as;
      return false;
    }
  }
}

}  // namespace

bool IsStandardStream(const std::string &path) {
  return path == "-";
}

std::string InputName(const std::string &path) {
  return IsStandardStream(path) ? "standard input" : path;
}

bool ReadInput(const std::string &path, std::string *contents, std::string *error, bool *missing,
               const InputLimit &limit) {
  if (missing != nullptr) *missing = false;
  if (IsStandardStream(path)) {
    if (standard_input_read) {
      *error = "standard input: already read: - stands for one file of a run only";
      return false;
    }
    standard_input_read = true;
    return ReadAll(STDIN_FILENO, InputName(path), limit, contents, error);
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && missing != nullptr) {
    contents->clear();
    *missing = true;
    return true;
  }
  if (fd < 0) return Fail(error, path);
  const bool read_whole = ReadAll(fd, path, limit, contents, error);
  close(fd);
  return read_whole;
}

}  // namespace cmifare_cli
