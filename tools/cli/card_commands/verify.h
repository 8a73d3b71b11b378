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
// refused the key or the write. Any other failure sets `in_doubt`, when
// given, to whether the write went out and the card may hold `data` now:
// not when the card refused it, nor when the old key was found to open a
// trailer still.
Outcome WriteVerified(Invocation &run, KeyMap *map, int block, bool key_b, const Block &data,
                      std::string *problem, bool *in_doubt = nullptr);

// Says that the card may hold `data` in `block` though it could not be read
// back; for a trailer, the new keys, since they may be all that opens the
// sector now.
void SayInDoubt(Invocation &run, int block, const Block &data);

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_VERIFY_H
