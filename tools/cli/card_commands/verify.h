// A write that counts only once it is read back.
#ifndef CMIFARE_TOOLS_CLI_VERIFY_H
#define CMIFARE_TOOLS_CLI_VERIFY_H

#include <string>

#include "command_line/invocation.h"

namespace cmifare_cli {

// Writes `data` to `block` with the sector's key of that type from `map`,
// then reads it back and compares. A trailer is read back after
// authenticating with the key it now holds, and `map` takes the new keys.
// Returns kOk when the exchanges went through; `problem` is then empty if
// the block holds `data`, else says what differs. kRefused when the card
// refused the key or the write.
Outcome WriteVerified(Invocation &run, KeyMap *map, int block, bool key_b, const Block &data,
                      std::string *problem);

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_VERIFY_H
