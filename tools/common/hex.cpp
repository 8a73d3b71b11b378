#include "hex.h"

#include <ctype.h>
#include <stdio.h>

namespace cmifare_tools {

namespace {

std::string Digits(const uint8_t *bytes, size_t length, const char *separator) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < length; ++i) {
    snprintf(pair, sizeof pair, "%02X", bytes[i]);
    text += (i == 0 ? "" : separator) + std::string(pair);
  }
  return text;
}

}  // namespace

std::string ToHex(const uint8_t *bytes, size_t length) {
  return Digits(bytes, length, " ");
}

std::string ToHexDigits(const uint8_t *bytes, size_t length) {
  return Digits(bytes, length, "");
}

bool ParseHex(const std::string &text, std::vector<uint8_t> *bytes) {
  bytes->clear();
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes->push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

}  // namespace cmifare_tools
