// Lists in words, for messages.
#ifndef CMIFARE_TOOLS_WORDS_H
#define CMIFARE_TOOLS_WORDS_H

#include <string>
#include <vector>

namespace cmifare_tools {

// "a", "a and b", "a, b and c".
inline std::string JoinedInWords(const std::vector<std::string> &parts) {
  std::string list;
  for (size_t i = 0; i < parts.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return list;
}

}  // namespace cmifare_tools

#endif  // CMIFARE_TOOLS_WORDS_H
