#include "formats/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "formats/input_file.h"

namespace cmifare_cli {

namespace {

bool Fail(std::string *error, const std::string &path) {
  *error = path + ": " + strerror(errno);
  return false;
}

// The mode a new file gets: what the user's umask leaves of rw-rw-rw-.
mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

bool OutputFile::TakeStandardOutput(std::string *error) {
  path_ = "standard output";
  // What was printed before goes out before the file's bytes.
  fflush(nullptr);
  fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  return (fd_ >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) || Fail(error, path_);
}

bool OutputFile::Open(const std::string &path, std::string *error) {
  if (IsStandardStream(path)) return TakeStandardOutput(error);
  path_ = path;
  struct stat status;
  const bool exists = stat(path.c_str(), &status) == 0;
  if (!exists && errno != ENOENT) return Fail(error, path);
  if (exists && !S_ISREG(status.st_mode)) {
    fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    return fd_ >= 0 || Fail(error, path);
  }
  // The temporary file could be written even where the file itself may
  // not be: ask first.
  if (exists && access(path.c_str(), W_OK) != 0) return Fail(error, path);
  std::vector<char> name(path.begin(), path.end());
  const char kSuffix[] = ".cmifare-XXXXXX";
  name.insert(name.end(), kSuffix, kSuffix + sizeof kSuffix);
  fd_ = mkstemp(name.data());
  if (fd_ < 0) return Fail(error, path);
  temporary_ = name.data();
  if (fchmod(fd_, exists ? status.st_mode & 07777 : NewFileMode()) != 0) return Fail(error, path);
  return true;
}

bool OutputFile::Commit(const std::string &contents, std::string *error) {
  for (size_t done = 0; done < contents.size();) {
    const ssize_t wrote = write(fd_, contents.data() + done, contents.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return Fail(error, path_);
    done += static_cast<size_t>(wrote);
  }
  const int closed = close(fd_);
  fd_ = -1;
  if (closed != 0) return Fail(error, path_);
  if (temporary_.empty()) return true;
  if (rename(temporary_.c_str(), path_.c_str()) != 0) return Fail(error, path_);
  temporary_.clear();
  return true;
}

}  // namespace cmifare_cli
