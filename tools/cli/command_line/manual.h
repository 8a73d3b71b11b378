// The manual page cmifare(1) and the bash completion script, built from
// the same tables as the tool's usage texts.
#ifndef CMIFARE_TOOLS_CLI_MANUAL_H
#define CMIFARE_TOOLS_CLI_MANUAL_H

#include <string>

namespace cmifare_cli {

// The page in man(7) markup.
std::string ManualPage();
// A script for bash-completion: commands, options, their values and file
// arguments.
std::string BashCompletion();

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_MANUAL_H
