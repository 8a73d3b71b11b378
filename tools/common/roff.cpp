#include "roff.h"

namespace cmifare_tools {

std::string Roff(const std::string &text) {
  std::string escaped = text.empty() || (text[0] != '.' && text[0] != '\'') ? "" : "\\&";
  for (const char c : text) {
    if (c == '\\') {
      escaped += "\\e";
    } else if (c == '-') {
      escaped += "\\-";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string Paragraph(const std::string &tag, const std::string &text) {
  return ".TP\n.B " + Roff(tag) + "\n" + Roff(text) + "\n";
}

std::string Section(const std::string &title) {
  return ".SH " + title + "\n";
}

}  // namespace cmifare_tools
