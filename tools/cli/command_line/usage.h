// The tool's usage texts, from one table of commands, one of options, one
// of file formats and one of exit statuses: the whole usage, one command's,
// and the tables themselves, which the manual page and the shell
// completion are built from.
#ifndef CMIFARE_TOOLS_CLI_USAGE_H
#define CMIFARE_TOOLS_CLI_USAGE_H

#include <string>

namespace cmifare_cli {

struct CommandUsage {
  const char *name;
  const char *operands;  // after the name: "BLOCK HEX32"
  const char *summary;
  const char *example;
};

struct OptionUsage {
  const char *flags;     // "-k a:KEY|b:KEY"
  const char *commands;  // the commands that take it, space-separated; "" for every command
  const char *summary;
};

struct FormatUsage {
  const char *name;        // "eml"
  const char *extensions;  // ".eml", or "" for none of its own
  const char *summary;
};

struct ExitStatusUsage {
  int status;
  const char *meaning;
};

extern const char kVersion[];
// The line rates --baud takes, ascending.
extern const int kBaudRates[];
extern const size_t kBaudRateCount;
extern const CommandUsage kCommandUsages[];
extern const size_t kCommandCount;
extern const OptionUsage kOptionUsages[];
extern const size_t kOptionCount;
extern const FormatUsage kFormatUsages[];
extern const size_t kFormatCount;
extern const ExitStatusUsage kExitStatusUsages[];
extern const size_t kExitStatusCount;

// Whether `option` is one of `command`'s own (not a global one).
bool Takes(const OptionUsage &option, const std::string &command);

// Every command, every option, the exit statuses.
std::string UsageText();
// One command: its synopsis, what it does, its options and an example;
// the whole usage for a command the tool does not have.
std::string CommandUsageText(const std::string &command);

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_USAGE_H
