// convert IN OUT: a dump into another dump format, or keys between a text
// dictionary and a binary key file; no reader needed.
#include <nlohmann/json.hpp>

#include "command_line/commands.h"
#include "formats/input_file.h"
#include "formats/output_file.h"

namespace cmifare_cli {

using json = nlohmann::ordered_json;

namespace {

// Whether `path` names a text dictionary: a conversion of keys, not of a
// dump (whose .bin a binary key file shares).
bool IsDictionaryName(const std::string &path) {
  const std::string extension = LowerExtension(path);
  return extension == "dic" || extension == "keys" || extension == "txt";
}

// Whether `path` names a format that only a dump has: eml, json, mct (a
// .bin may be a dump or a binary key file).
bool IsDumpOnlyName(const std::string &path) {
  DumpFormat format;
  return FormatOfPath(path, &format) && format != DumpFormat::kBin;
}

// What a file of keys or of a dump is called in a message.
std::string KindOfName(const std::string &path) {
  return IsDictionaryName(path) ? "a key dictionary" : "a dump";
}

// Writes `contents` to `out` in place of what it held; false after saying why.
bool WriteWhole(Invocation &run, const std::string &out, const std::string &what,
                const std::string &contents) {
  OutputFile file;
  std::string error;
  if (file.Open(out, &error) && file.Commit(contents, &error)) return true;
  run.output.Error("cannot write the " + what + " " + error);
  return false;
}

int ConvertKeys(Invocation &run, const std::string &in, const std::string &out) {
  std::vector<Key> keys;
  std::vector<std::string> warnings;
  std::string error;
  if (!ReadDictionary(in, &keys, &warnings, &error)) {
    run.output.Error("cannot read the keys " + error);
    return kUsage;
  }
  for (const std::string &warning : warnings) run.output.Note(warning + "; skipped");
  if (keys.empty()) {
    run.output.Error(InputName(in) + ": no key in it, so " + out + " is not written");
    return kUsage;
  }
  const bool binary = IsBinaryKeyFile(out);
  std::string contents = FormatDictionary(keys);
  if (binary && !FormatBinaryKeys(keys, &contents, &error)) {
    run.output.Error(InputName(in) + ": " + error);
    return kUsage;
  }
  if (!WriteWhole(run, out, "keys", contents)) return kUsage;
  const char *kind = binary ? "binary key file" : "dictionary";
  run.output.Text(std::to_string(keys.size()) + " keys from " + InputName(in) + " into " + out +
                  " (" + kind + ")");
  run.output.Record({{"from", in}, {"to", out}, {"keys", keys.size()}, {"to_format", kind}});
  return kDone;
}

// The formats of IN and OUT, each by its extension (bin for none), but
// --format names that of the one that is `-`, or else OUT's; false after
// a usage message.
bool DumpFormats(Invocation &run, const std::string &in, const std::string &out, DumpFormat *from,
                 DumpFormat *to) {
  const std::string &given = run.options.format;
  DumpFormat named = DumpFormat::kBin;
  if (!given.empty() && !ParseFormat(given, &named)) {
    Usage(run, "--format takes bin, eml, json or mct, not \"" + given + "\"");
    return false;
  }
  const auto format_of = [&](const std::string &path, bool takes_format) {
    DumpFormat format;
    if (takes_format && !given.empty()) return named;
    return FormatOfPath(path, &format) ? format : DumpFormat::kBin;
  };
  const bool from_input = IsStandardStream(in);
  *from = format_of(in, from_input);
  *to = format_of(out, !from_input);
  return true;
}

int ConvertDump(Invocation &run, const std::string &in, const std::string &out) {
  DumpFormat from, to;
  if (!DumpFormats(run, in, out, &from, &to)) return kUsage;
  CardImage image;
  std::string error;
  if (!ReadDump(in, from, &image, &error)) {
    run.output.Error(error);
    return kUsage;
  }
  if (!WriteWhole(run, out, "dump", FormatDump(image, to))) return kUsage;
  const std::vector<int> incomplete = image.IncompleteSectors();
  run.output.Text(std::to_string(image.geometry.blocks()) + " blocks of a " +
                  image.geometry.name() + " card from " + InputName(in) + " (" + FormatName(from) +
                  ") into " + out + " (" + FormatName(to) + ")");
  const bool zeros_unmarked = to == DumpFormat::kBin && !incomplete.empty();
  if (zeros_unmarked) WarnOfZeros(run, image);
  run.output.Record({{"from", in},
                     {"to", out},
                     {"from_format", FormatName(from)},
                     {"to_format", FormatName(to)},
                     {"size", image.geometry.name()},
                     {"complete", incomplete.empty()},
                     {"incomplete_sectors", incomplete}});
  return zeros_unmarked ? kCardSaidNo : kDone;
}

}  // namespace

int ConvertCommand(Invocation &run) {
  if (!Operands(run, 2, 2)) return Usage(run, "convert takes IN OUT");
  const std::string &in = Operand(run, 0), &out = Operand(run, 1);
  if (IsStandardStream(in) && IsStandardStream(out)) {
    return Usage(run, "convert takes standard input or standard output, not both: name a file");
  }
  const bool keys = IsDictionaryName(in) || IsDictionaryName(out);
  if (keys && (IsDumpOnlyName(in) || IsDumpOnlyName(out))) {
    return Usage(run, "convert turns keys into keys and a dump into a dump: " + InputName(in) +
                          " is " + KindOfName(in) + ", " + InputName(out) + " " + KindOfName(out));
  }
  if (keys && !run.options.format.empty()) {
    return Usage(run, "--format names a dump's format, not that of keys");
  }
  return keys ? ConvertKeys(run, in, out) : ConvertDump(run, in, out);
}

}  // namespace cmifare_cli
