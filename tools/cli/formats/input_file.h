// The files a command reads: a path, or `-` for standard input, which a
// run can read only once (a second `-` would find it empty).
#ifndef CMIFARE_TOOLS_CLI_INPUT_FILE_H
#define CMIFARE_TOOLS_CLI_INPUT_FILE_H

#include <stddef.h>

#include <string>

namespace cmifare_cli {

// Whether `path` stands for standard input or output.
bool IsStandardStream(const std::string &path);
// The name messages give the file: "standard input" for `-`.
std::string InputName(const std::string &path);

// The most of a file a command reads, and what it reads the file as, for
// the message that refuses more: little enough memory that a device such as
// /dev/zero is refused instead of read until memory ends.
struct InputLimit {
  size_t bytes;
  const char *size_words;  // "16 MiB"
  const char *read_as;     // "a dump or key file"
};
// Far more than any dump or dictionary holds.
constexpr InputLimit kCardFileLimit = {size_t{16} << 20, "16 MiB", "a dump or key file"};
// Days of exchanges recorded on the line.
constexpr InputLimit kTraceLimit = {size_t{1} << 30, "1 GiB", "a trace"};

// The whole of the file, or false with `error` naming it (also for more
// than `limit` allows). With `missing`, a file that does not exist reads as
// empty and sets it.
bool ReadInput(const std::string &path, std::string *contents, std::string *error,
               bool *missing = nullptr, const InputLimit &limit = kCardFileLimit);

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_INPUT_FILE_H
