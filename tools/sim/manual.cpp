#include "manual.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "common/roff.h"

namespace cmifare_tools {

namespace {

constexpr char kUsagePrefix[] = "usage: cmifare-sim ";
constexpr char kExamplePrefix[] = "example: ";

// A row of the table: its term ("--card TYPE", "stale"), what it does,
// the column its description starts at on the row's line (0 when it
// starts on the next), and the rows under it.
struct Row {
  std::string term, text;
  size_t column = 0;
  std::vector<Row> rows;
};

struct Usage {
  std::string synopsis, example;
  std::vector<Row> options;
  std::string notes;  // the plain text after the table, one paragraph
};

// "  --card TYPE       mini, 1k..." at `indent`: the term ends at the first
// run of two spaces (or the line's end, when the description starts on the
// next line).
Row RowOf(const std::string &line, size_t indent) {
  Row row;
  const size_t gap = line.find("  ", indent);
  row.term = line.substr(indent, gap - indent);
  const size_t start = gap == std::string::npos ? gap : line.find_first_not_of(' ', gap);
  if (start == std::string::npos) return row;
  row.column = start;
  row.text = line.substr(start);
  return row;
}

void Continue(Row *row, const std::string &text) {
  row->text += (row->text.empty() ? "" : " ") + text;
}

bool Parse(const std::string &text, Usage *usage, std::string *error) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line.rfind(kUsagePrefix, 0) != 0) {
    *error = "the usage does not begin \"" + std::string(kUsagePrefix) + "\"";
    return false;
  }
  usage->synopsis = line.substr(sizeof kUsagePrefix - 1);
  size_t table_column = 0;  // where the first option's description starts
  for (int number = 2; std::getline(lines, line); ++number) {
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    const bool in_table = !usage->options.empty() && usage->notes.empty();
    Row *option = in_table ? &usage->options.back() : nullptr;
    if (indent == 0 && line.rfind(kExamplePrefix, 0) == 0) {
      usage->example = line.substr(sizeof kExamplePrefix - 1);
    } else if (indent == 0) {
      usage->notes += (usage->notes.empty() ? "" : " ") + line;
    } else if (indent == 2 && line[indent] == '-' && usage->notes.empty()) {
      usage->options.push_back(RowOf(line, indent));
      if (table_column == 0) table_column = usage->options.front().column;
    } else if (in_table && table_column != 0 && indent >= table_column) {
      Continue(option->rows.empty() ? option : &option->rows.back(), line.substr(indent));
    } else if (in_table && indent > 2) {
      option->rows.push_back(RowOf(line, indent));
    } else {
      *error =
          "line " + std::to_string(number) + " is neither an option's row nor its text: " + line;
      return false;
    }
  }
  if (table_column == 0 || usage->example.empty()) {
    *error = "the usage has no table of options or no \"" + std::string(kExamplePrefix) + "\" line";
    return false;
  }
  return true;
}

// What follows an option with `argument` in the completion script: files
// for a FILE or a PATH, the choices of "mini|1k|2k|4k", else nothing.
std::string ArgumentCompletion(const std::string &argument) {
  if (argument == "FILE" || argument == "PATH") {
    return "COMPREPLY=($(compgen -f -- \"$cur\")); compopt -o filenames 2>/dev/null";
  }
  if (argument.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
    return "COMPREPLY=()";
  }
  std::string choices = argument;
  std::replace(choices.begin(), choices.end(), '|', ' ');
  return "COMPREPLY=($(compgen -W '" + choices + "' -- \"$cur\"))";
}

std::string RowText(const Row &row) {
  std::string text = Paragraph(row.term, row.text);
  if (row.rows.empty()) return text;
  text += ".RS\n";
  for (const Row &inner : row.rows) text += Paragraph(inner.term, inner.text);
  return text + ".RE\n";
}

}  // namespace

bool SimulatorManualPage(const std::string &text, const std::string &version, std::string *page,
                         std::string *error) {
  Usage usage;
  if (!Parse(text, &usage, error)) return false;
  *page = ".TH CMIFARE\\-SIM 1 \"\" \"" + Roff(version) + "\" \"User Commands\"\n";
  *page += Section("NAME") +
           "cmifare\\-sim \\- a simulated reader module with a MIFARE Classic card, on a "
           "pseudo\\-terminal\n";
  *page += Section("SYNOPSIS") + ".B cmifare\\-sim\n" + Roff(usage.synopsis) + "\n";
  *page += Section("DESCRIPTION") +
           "Plays the contactless reader module that the library and cmifare(1) talk to: it "
           "publishes the slave side of a pseudo\\-terminal under a device node name and answers "
           "command frames as the module does, with a MIFARE Classic Mini, 1K, 2K or 4K card in "
           "its field that enforces the access conditions of its sector trailers. Faults in the "
           "replies are scripted per command; a session can be recorded as a trace and replayed.\n";
  if (!usage.notes.empty()) *page += ".PP\n" + Roff(usage.notes) + "\n";
  *page += Section("OPTIONS");
  for (const Row &option : usage.options) *page += RowText(option);
  *page += Section("EXAMPLES") + ".B " + Roff(usage.example) + "\n";
  *page += Section("SEE ALSO") + ".BR cmifare (1),\n" +
           "the command\\-line tool for the reader module, which drives this one as it drives the "
           "hardware.\n";
  return true;
}

bool SimulatorCompletion(const std::string &text, std::string *script, std::string *error) {
  Usage usage;
  if (!Parse(text, &usage, error)) return false;
  std::string options, argument_cases;
  for (const Row &row : usage.options) {
    // "-h, --help" is two options.
    for (size_t start = 0, end; start < row.term.size(); start = end + 2) {
      end = std::min(row.term.find(", ", start), row.term.size());
      const std::string option = row.term.substr(start, end - start);
      const size_t space = option.find(' ');
      options += (options.empty() ? "" : " ") + option.substr(0, space);
      if (space == std::string::npos) continue;
      argument_cases += "    " + option.substr(0, space) + ") " +
                        ArgumentCompletion(option.substr(space + 1)) + "; return ;;\n";
    }
  }
  *script =
      "# bash completion for cmifare-sim(1), built from its usage text\n"
      "_cmifare_sim() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  case \"$prev\" in\n" +
      argument_cases +
      "  esac\n"
      "  COMPREPLY=($(compgen -W '" +
      options +
      "' -- \"$cur\"))\n"
      "}\n"
      "complete -F _cmifare_sim cmifare-sim\n";
  return true;
}

}  // namespace cmifare_tools
