// The tool's usage texts, from one table of commands and one of options:
// the whole usage, one command's, and (for the manual page) the tables
// themselves.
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

extern const CommandUsage kCommandUsages[];
extern const size_t kCommandCount;
extern const OptionUsage kOptionUsages[];
extern const size_t kOptionCount;
extern const char kExitStatuses[];

// Every command, every option, the exit statuses.
std::string UsageText();
// One command: its synopsis, what it does, its options and an example;
// the whole usage for a command the tool does not have.
std::string CommandUsageText(const std::string &command);

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_USAGE_H
