// What the tool refuses to write, so that no card is bricked by accident.
#ifndef CMIFARE_TOOLS_CLI_SAFETY_H
#define CMIFARE_TOOLS_CLI_SAFETY_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace cmifare_cli {

struct WriteRules {
  bool allow_irreversible = false;  // --allow-irreversible
  bool force = false;               // --force: block 0
};

// Why writing `data` (16 bytes) to `block` must not happen, in the user's
// words, or empty when it may. Inconsistent access bits are refused
// whatever the rules; access bits that would freeze keys, bits or data
// blocks need allow_irreversible; block 0 needs force and the layout of the
// card's UID (`card_uid_length` bytes, 4 or 7, or 0 before a seek has told
// it: then either layout): a 4-byte UID's check byte that holds, or a
// 7-byte UID's ATQA.
std::string WriteRefusal(int block, const uint8_t *data, const WriteRules &rules,
                         size_t card_uid_length);

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_SAFETY_H
