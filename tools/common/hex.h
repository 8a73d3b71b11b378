// Hex text for traces and command-line arguments.
#ifndef CMIFARE_TOOLS_HEX_H
#define CMIFARE_TOOLS_HEX_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace cmifare_tools {

// "1E 00 08 ..."
std::string ToHex(const uint8_t *bytes, size_t length);
// "1E0008...", as files and JSON hold bytes.
std::string ToHexDigits(const uint8_t *bytes, size_t length);

// Hex digits in pairs; blanks and colons between pairs are ignored.
bool ParseHex(const std::string &text, std::vector<uint8_t> *bytes);

}  // namespace cmifare_tools

#endif  // CMIFARE_TOOLS_HEX_H
