// Lists in words, and text from a file, for messages.
#ifndef CMIFARE_TOOLS_WORDS_H
#define CMIFARE_TOOLS_WORDS_H

#include <ctype.h>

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

// What a file held where a message quotes it: at most 40 characters, each
// that is not printable as '?', so that no byte of a file reaches a
// terminal as a control sequence.
inline std::string QuotedFromFile(std::string text) {
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  for (char &c : text) {
    if (!isprint(static_cast<unsigned char>(c))) c = '?';
  }
  return "\"" + text + "\"";
}

}  // namespace cmifare_tools

#endif  // CMIFARE_TOOLS_WORDS_H
