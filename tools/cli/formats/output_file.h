// A file that a command writes once its work is done, opened before the
// card is touched so that a path that cannot be written is found at once.
// A regular file, or one that does not exist yet, is written through a
// temporary file beside it and renamed into place: a failed run never
// leaves half a file and never overwrites a good one. Anything else (a
// device, a pipe) is written directly, every write and the close checked.
// `-` is standard output: from Open on, to the end of the run, whatever
// else the tool would print there goes to standard error, so that the
// file's bytes come alone.
#ifndef CMIFARE_TOOLS_CLI_OUTPUT_FILE_H
#define CMIFARE_TOOLS_CLI_OUTPUT_FILE_H

#include <string>

namespace cmifare_cli {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // False with `error` ("PATH: reason") when `path` cannot be written.
  bool Open(const std::string &path, std::string *error);
  // Writes `contents` whole and puts the file in place; false with `error`.
  bool Commit(const std::string &contents, std::string *error);

 private:
  bool TakeStandardOutput(std::string *error);

  std::string path_, temporary_;
  int fd_ = -1;
};

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_OUTPUT_FILE_H
