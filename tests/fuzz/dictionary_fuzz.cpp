// Arbitrary text as a key dictionary: every key it yields is one of its
// lines, no key twice, and every line it skips is reported by number.
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "formats/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace cmifare_cli;
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<Key> keys;
  std::vector<std::string> warnings;
  ParseDictionary(text, "fuzz.dic", &keys, &warnings);
  const size_t lines = std::count(text.begin(), text.end(), '\n') + 1;
  if (keys.size() + warnings.size() > lines) abort();
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (std::find(keys.begin() + i + 1, keys.end(), keys[i]) != keys.end()) abort();
    if (upper.find(KeyHex(keys[i])) == std::string::npos) abort();
  }
  for (const std::string &warning : warnings) {
    if (warning.rfind("fuzz.dic:", 0) != 0) abort();
  }
  return 0;
}
