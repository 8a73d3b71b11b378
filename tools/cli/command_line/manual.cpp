#include "command_line/manual.h"

#include <map>
#include <set>
#include <vector>

#include "common/roff.h"
#include "command_line/usage.h"
#include "serial/serial_internal.h"

namespace cmifare_cli {

using cmifare_tools::Paragraph;
using cmifare_tools::Roff;
using cmifare_tools::Section;

namespace {

std::vector<std::string> Split(const std::string &text, const std::string &separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos;
       start = at + separator.size()) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

std::string ManualPage() {
  std::string page = ".TH CMIFARE 1 \"\" \"" + Roff(kVersion) + "\" \"User Commands\"\n";
  page += Section("NAME") + "cmifare \\- read, write, copy and restore MIFARE Classic cards " +
          "through the reader module on a serial line\n";
  page += Section("SYNOPSIS") + ".B cmifare\n[\\fIoptions\\fR] \\fICOMMAND\\fR " +
          "[\\fIoperands\\fR]\n";
  page += Section("DESCRIPTION") +
          "For bring-up and service of a contactless MIFARE Classic reader module wired to a "
          "UART: find a card, try keys, read and write blocks, dump a whole card and restore it, "
          "read and write value blocks, the MAD and NDEF messages, and decode dumps without a "
          "reader. Every write is read back; a reply is taken only when it is the command's own; "
          "no command writes a sector trailer that would block its sector.\n";
  page += Section("COMMANDS");
  for (size_t i = 0; i < kCommandCount; ++i) {
    const CommandUsage &command = kCommandUsages[i];
    page += Paragraph(std::string(command.name) + (*command.operands ? " " : "") + command.operands,
                      std::string(command.summary) + ".");
  }
  page += Section("OPTIONS");
  for (size_t i = 0; i < kOptionCount; ++i) {
    const OptionUsage &option = kOptionUsages[i];
    if (*option.commands == '\0') page += Paragraph(option.flags, option.summary);
  }
  page += Section("OPTIONS OF SOME COMMANDS");
  for (size_t i = 0; i < kOptionCount; ++i) {
    const OptionUsage &option = kOptionUsages[i];
    if (*option.commands != '\0') {
      page += Paragraph(option.flags, std::string(option.summary) + " (" + option.commands + ")");
    }
  }
  page += Section("FILE FORMATS") +
          "A dump's format is the one --format names, else its extension's, else bin. A "
          "malformed file is refused with its name and line.\n";
  for (size_t i = 0; i < kFormatCount; ++i) {
    const FormatUsage &format = kFormatUsages[i];
    const std::string extensions =
        *format.extensions ? std::string(" (") + format.extensions + ")" : "";
    page += Paragraph(format.name + extensions, format.summary);
  }
  page += Section("EXIT STATUS");
  for (size_t i = 0; i < kExitStatusCount; ++i) {
    page += Paragraph(std::to_string(kExitStatusUsages[i].status), kExitStatusUsages[i].meaning);
  }
  page += Section("EXAMPLES");
  for (size_t i = 0; i < kCommandCount; ++i) {
    page += ".PP\n" + Roff(kCommandUsages[i].summary) + ":\n.RS\n.B " +
            Roff(kCommandUsages[i].example) + "\n.RE\n";
  }
  return page + Section("SEE ALSO") + ".BR cmifare\\-sim (1),\n" +
         "the simulated reader module that the tool drives without hardware;\n" +
         "cmifare COMMAND \\-\\-help for one command's usage.\n";
}

namespace {

struct OptionWord {
  std::string name;      // "--format"
  std::string argument;  // "bin|eml|json|mct", "FILE", or "" for none
};

// "--add N, --sub N" is two options; "-h, --help" two without arguments;
// "--wait[=SECONDS]" one whose argument is never a word of its own.
std::vector<OptionWord> OptionWords(const OptionUsage &option) {
  std::vector<OptionWord> words;
  for (const std::string &alternative : Split(option.flags, ", ")) {
    const size_t end = alternative.find_first_of(" [");
    const bool argument = end != std::string::npos && alternative[end] == ' ';
    words.push_back({alternative.substr(0, end), argument ? alternative.substr(end + 1) : ""});
  }
  return words;
}

// Adds `word` to a space-separated list.
void Append(std::string *list, const std::string &word) {
  *list += (list->empty() ? "" : " ") + word;
}

bool NamesAFile(const std::string &placeholder) {
  static const std::set<std::string> kFiles = {"FILE", "PATH", "DICT", "KEYFILE", "GLOB"};
  return kFiles.count(placeholder) > 0;
}

// The words a placeholder stands for where the tool knows them: the rates
// --baud takes, the reader's usual ports.
std::string WordsFor(const std::string &placeholder) {
  std::string words;
  if (placeholder == "RATE") {
    for (size_t i = 0; i < kBaudRateCount; ++i) Append(&words, std::to_string(kBaudRates[i]));
  } else if (placeholder == "PATH") {
    for (const char *port : cmifare::kPortNodes) Append(&words, port);
  }
  return words;
}

// What follows an option with `argument` in the script. Each of its
// alternatives ("PATH|auto", "a:KEY|b:KEY") offers its own: a word in
// lower case itself, a placeholder the words it stands for and files where
// it names one, a typed one ("a:KEY") its type, to which the key is added.
std::string ArgumentCompletion(const std::string &argument) {
  std::string words;
  bool files = false, typed = false;
  for (const std::string &alternative : Split(argument, "|")) {
    const size_t colon = alternative.find(':');
    if (colon != std::string::npos) {
      Append(&words, alternative.substr(0, colon + 1));
      typed = true;
    } else if (alternative.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos) {
      Append(&words, alternative);
    } else {
      const std::string known = WordsFor(alternative);
      if (!known.empty()) Append(&words, known);
      files = files || NamesAFile(alternative);
    }
  }
  return "COMPREPLY=($(compgen -W '" + words + "' -- \"$cur\"))" +
         (files ? "; _cmifare_files" : "") + (typed ? "; compopt -o nospace 2>/dev/null" : "");
}

// The alternatives of operands, split at the bars outside brackets:
// "read [-o FILE] | write (--uri URI | --file FILE)" is two.
std::vector<std::string> Alternatives(const std::string &operands) {
  std::vector<std::string> alternatives(1);
  int depth = 0;
  for (size_t i = 0; i < operands.size(); ++i) {
    const char c = operands[i];
    depth += (c == '(' || c == '[') - (c == ')' || c == ']');
    if (depth == 0 && operands.compare(i, 3, " | ") == 0) {
      alternatives.emplace_back();
      i += 2;
      continue;
    }
    alternatives.back() += c;
  }
  return alternatives;
}

// The subcommands of operands like "read [-o FILE] | write ...": the first
// word of each alternative, when every one is a word; each once, since a
// subcommand may have two forms.
std::string Subcommands(const std::string &operands) {
  std::string words;
  std::set<std::string> seen;
  for (const std::string &alternative : Alternatives(operands)) {
    const std::string word = alternative.substr(0, alternative.find(' '));
    if (word.empty() || word.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
      return "";
    }
    if (seen.insert(word).second) Append(&words, word);
  }
  return words;
}

}  // namespace

std::string BashCompletion() {
  std::string commands, global_options, takes_argument;
  std::string argument_cases, command_cases;
  // An option in several rows ("-k KEY", "-k a:KEY|b:KEY") takes what each
  // of them says.
  std::vector<std::string> names;
  std::map<std::string, std::string> arguments;
  for (size_t i = 0; i < kOptionCount; ++i) {
    for (const OptionWord &word : OptionWords(kOptionUsages[i])) {
      if (*kOptionUsages[i].commands == '\0') Append(&global_options, word.name);
      if (word.argument.empty()) continue;
      std::string &alternatives = arguments[word.name];
      if (alternatives.empty()) names.push_back(word.name);
      alternatives += (alternatives.empty() ? "" : "|") + word.argument;
    }
  }
  for (const std::string &name : names) {
    Append(&takes_argument, name);
    argument_cases += "    " + name + ") " + ArgumentCompletion(arguments[name]) + "; return ;;\n";
  }
  for (size_t i = 0; i < kCommandCount; ++i) {
    const CommandUsage &command = kCommandUsages[i];
    Append(&commands, command.name);
    std::string options;
    for (size_t j = 0; j < kOptionCount; ++j) {
      if (!Takes(kOptionUsages[j], command.name)) continue;
      for (const OptionWord &word : OptionWords(kOptionUsages[j])) Append(&options, word.name);
    }
    const std::string subcommands = Subcommands(command.operands);
    std::string operands = "_cmifare_none";
    if (!subcommands.empty()) {
      operands = "_cmifare_words '" + subcommands + "'";
    } else if (std::string(command.operands).rfind("FILE", 0) == 0) {
      operands = "_cmifare_files";
    }
    command_cases += "    " + std::string(command.name) + ") options='" + options +
                     "'; operands=\"" + operands + "\" ;;\n";
  }
  return "# bash completion for cmifare(1), built from the tool's usage tables\n"
         "_cmifare_files() { COMPREPLY+=($(compgen -f -- \"$cur\")); compopt -o filenames "
         "2>/dev/null; }\n"
         "_cmifare_words() { [ \"$operand_count\" -eq 0 ] && COMPREPLY=($(compgen -W \"$1\" -- "
         "\"$cur\")); }\n"
         "_cmifare_none() { :; }\n"
         "_cmifare() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  local command='' operand_count=0 options operands i word\n"
         "  COMPREPLY=()\n"
         "  case \"$prev\" in\n" +
         argument_cases +
         "  esac\n"
         "  for ((i = 1; i < COMP_CWORD; ++i)); do\n"
         "    word=${COMP_WORDS[i]}\n"
         "    case \" " +
         takes_argument +
         " \" in\n"
         "      *\" $word \"*) ((++i)); continue ;;\n"
         "    esac\n"
         "    [[ $word == -* ]] && continue\n"
         "    if [ -z \"$command\" ]; then command=$word; else ((++operand_count)); fi\n"
         "  done\n"
         "  if [ -z \"$command\" ]; then\n"
         "    if [[ $cur == -* ]]; then\n"
         "      COMPREPLY=($(compgen -W '" +
         global_options +
         "' -- \"$cur\"))\n"
         "    else\n"
         "      COMPREPLY=($(compgen -W '" +
         commands +
         "' -- \"$cur\"))\n"
         "    fi\n"
         "    return\n"
         "  fi\n"
         "  case \"$command\" in\n" +
         command_cases +
         "    *) return ;;\n"
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$options " +
         global_options +
         "\" -- \"$cur\"))\n"
         "  else\n"
         "    eval \"$operands\"\n"
         "  fi\n"
         "}\n"
         "complete -F _cmifare cmifare\n";
}

}  // namespace cmifare_cli
