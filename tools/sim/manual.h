// The manual page cmifare-sim(1), built from the simulator's usage text
// (what cmifare-sim --help prints), so that every row of its table is on
// the page, whatever rows it has.
#ifndef CMIFARE_TOOLS_SIM_MANUAL_H
#define CMIFARE_TOOLS_SIM_MANUAL_H

#include <string>

namespace cmifare_tools {

// The page in man(7) markup, from `usage`: a line "usage: cmifare-sim
// SYNOPSIS", then option rows ("  --card TYPE   what it does"), each
// continued on lines indented to its description and followed by rows of
// its own indented further ("      stale   what it does"), then lines of
// plain text and a line "example: COMMAND". False, with the line that
// does not fit in `error`, for any other text.
bool SimulatorManualPage(const std::string &usage, const std::string &version, std::string *page,
                         std::string *error);
// A script for bash-completion from the same text: every option, and files
// after an option that takes a FILE or a PATH.
bool SimulatorCompletion(const std::string &usage, std::string *script, std::string *error);

}  // namespace cmifare_tools

#endif  // CMIFARE_TOOLS_SIM_MANUAL_H
