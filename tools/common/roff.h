// man(7) markup, for the manual pages the build writes from the programs'
// usage tables.
#ifndef CMIFARE_TOOLS_ROFF_H
#define CMIFARE_TOOLS_ROFF_H

#include <string>

namespace cmifare_tools {

// Text for a man(7) line: backslashes and dashes escaped, and a leading
// dot or quote kept from reading as a request.
std::string Roff(const std::string &text);
// A tagged paragraph: the tag in bold, the text below it, indented.
std::string Paragraph(const std::string &tag, const std::string &text);
std::string Section(const std::string &title);

}  // namespace cmifare_tools

#endif  // CMIFARE_TOOLS_ROFF_H
