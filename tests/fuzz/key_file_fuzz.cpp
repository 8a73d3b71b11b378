// Arbitrary bytes as a binary key file: refused with a message naming it,
// or at most a 4K card's 80 keys, each once.
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "formats/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<cmifare_cli::Key> keys;
  std::string error;
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  if (!cmifare_cli::ParseBinaryKeys(bytes, "fuzz.bin", &keys, &error)) {
    if (error.rfind("fuzz.bin: ", 0) != 0 || !keys.empty()) abort();
    return 0;
  }
  if (keys.empty() || keys.size() > 80 || keys.size() > size / 6) abort();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (std::count(keys.begin(), keys.end(), keys[i]) != 1) abort();
  }
  return 0;
}
