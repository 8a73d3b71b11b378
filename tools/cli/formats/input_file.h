// The files a command reads: a path, or `-` for standard input, which a
// run can read only once (a second `-` would find it empty).
#ifndef CMIFARE_TOOLS_CLI_INPUT_FILE_H
#define CMIFARE_TOOLS_CLI_INPUT_FILE_H

#include <string>

namespace cmifare_cli {

// Whether `path` stands for standard input or output.
bool IsStandardStream(const std::string &path);
// The name messages give the file: "standard input" for `-`.
std::string InputName(const std::string &path);

// The whole of the file, or false with `error` naming it (also for more
// than 16 MiB). With `missing`, a file that does not exist reads as empty
// and sets it.
bool ReadInput(const std::string &path, std::string *contents, std::string *error,
               bool *missing = nullptr);

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_INPUT_FILE_H
