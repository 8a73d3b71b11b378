// Value blocks on the card: read, set, add to and take from, each change
// written and verified.
#include <nlohmann/json.hpp>

#include "card_commands/verify.h"
#include "command_line/commands.h"
#include "common/words.h"
#include "layouts/card_data.h"

namespace cmifare_cli {

using cmifare_tools::AccessConditions;

namespace {

// Why the key may not write a value to `block`, in words, when the access
// bits say so; empty when it may, or when they cannot be read.
std::string ValueWriteRefusal(Invocation &run, int block, bool key_b, const Key &key) {
  AccessConditions conditions;
  if (!ReadAccessConditions(run, Geometry::SectorOf(block), key_b, key, &conditions)) {
    return "";
  }
  const int group = Geometry::GroupOf(block);
  const cmifare_tools::DataPermissions permissions = conditions.data(group);
  if (conditions.Allows(permissions.write, key_b)) return "";
  const bool increment = conditions.Allows(permissions.increment, key_b);
  const bool decrement = conditions.Allows(permissions.decrement, key_b);
  const std::string may = increment && decrement ? "increment and decrement"
                          : increment            ? "increment"
                          : decrement            ? "decrement"
                                                 : "";
  const int code = conditions.code[group];
  return "block " + std::to_string(block) + " (code " + std::to_string(code >> 2 & 1) +
         std::to_string(code >> 1 & 1) + std::to_string(code & 1) + "): key " +
         (key_b ? "B" : "A") + (may.empty() ? " may not write it" : " may " + may + ", not write") +
         "; the reader module has no value commands";
}

// The address byte, marked as hex: "0x04".
std::string AddressInHex(uint8_t address) {
  return "0x" + HexDigits(&address, 1);
}

// "value 100, address 0x04", or the bytes of a block that holds no value.
std::string ValueInWords(const Block &data) {
  ValueBlock value;
  std::string problem;
  if (!DecodeValueBlock(data.data(), &value, &problem)) {
    return HexBytes(data.data(), data.size()) + " (not a value block)";
  }
  return "value " + std::to_string(value.value) + ", address " + AddressInHex(value.address);
}

// What is wrong with the change that --set, --add, --sub and --address
// ask for, as a usage message; empty when nothing is.
std::string ChangeProblem(const Options &options) {
  std::vector<std::string> given;
  if (options.set) given.push_back("--set");
  if (options.add) given.push_back("--add");
  if (options.sub) given.push_back("--sub");
  if (given.size() > 1) {
    return "give one of --set, --add and --sub, not " + cmifare_tools::JoinedInWords(given);
  }
  if (options.set && (*options.set < INT32_MIN || *options.set > INT32_MAX)) {
    return "--set takes a signed 32-bit value, -2147483648 to 2147483647, not " +
           std::to_string(*options.set);
  }
  if (options.add && *options.add < 0) {
    return "--add takes a number of 0 or more, not " + std::to_string(*options.add) +
           " (--sub takes from the value)";
  }
  if (options.sub && *options.sub < 0) {
    return "--sub takes a number of 0 or more, not " + std::to_string(*options.sub) +
           " (--add adds to the value)";
  }
  if (options.address && !options.set) return "--address goes with --set";
  return "";
}

// After a write that ended in `failure` (its reply lost, the line gone, a
// key refused as the session recovered): the block read back tells whether
// the card took `written`. True when it did; otherwise says whether it did
// not, or may have, and sets the exit status.
bool TakenAfterAll(Invocation &run, int block, const Block &written, Outcome failure, int *status) {
  Block now;
  const Outcome read = run.reader.ReadConfirmed(block, &now);
  if (read == Outcome::kOk && now == written) return true;
  const std::string what = "block " + std::to_string(block);
  *status = run.Failed(failure, what);
  if (read == Outcome::kOk) {
    run.output.Error(what + ": the change was not applied: read back, the block holds " +
                     ValueInWords(now));
  } else {
    run.output.Error(what +
                     ": the change may have been applied, but the block cannot be read "
                     "back to tell: read it (cmifare value " +
                     std::to_string(block) + ") before running this command again");
  }
  return false;
}

// Sets, adds to or takes from the value of `block`, which holds `data`,
// as the options say, with the key that opened its sector; the write read
// back. Returns the exit status.
int ChangeValue(Invocation &run, int block, bool key_b, const Key &key, const Block &data) {
  const Options &options = run.options;
  const std::string what = "block " + std::to_string(block);
  ValueBlock value;
  std::string problem;
  const bool valid = DecodeValueBlock(data.data(), &value, &problem);
  const long long after = options.set   ? *options.set
                          : options.add ? value.value + *options.add
                                        : value.value - *options.sub;
  if (after < INT32_MIN || after > INT32_MAX) {
    run.output.Error(what + ": " + std::to_string(after) +
                     " leaves the signed 32-bit range of a value block: nothing written");
    return kCardSaidNo;
  }
  const std::string refusal = ValueWriteRefusal(run, block, key_b, key);
  if (!refusal.empty()) {
    run.output.Error("not written: " + refusal);
    return kCardSaidNo;
  }
  const ValueBlock changed{
      static_cast<int32_t>(after),
      options.set ? static_cast<uint8_t>(options.address.value_or(block)) : value.address};
  Block written;
  EncodeValueBlock(changed, written.data());
  KeyMap map(40);  // mutate: skip (room for every sector of every card)
  const int sector = Geometry::SectorOf(block);
  (key_b ? map[sector].b : map[sector].a) = key;
  const Outcome outcome = WriteVerified(run, &map, block, key_b, written, &problem);
  if (outcome == Outcome::kRefused) return Refused(run, what, block, key_b, key, true);
  // Whatever else went wrong may have come after the write went out.
  int status;
  if (outcome != Outcome::kOk && !TakenAfterAll(run, block, written, outcome, &status)) {
    return status;
  }
  if (!problem.empty()) {
    run.output.Error(what + ": " + problem);
    return kCardSaidNo;
  }
  run.output.Text(what + ": value " + (valid ? std::to_string(value.value) + " -> " : "") +
                  std::to_string(after) + ", address " + AddressInHex(changed.address) +
                  ", written and verified");
  run.output.Record({{"block", block},
                     {"value", after},
                     {"address", HexDigits(&changed.address, 1)},
                     {"verified", true}});
  return kDone;
}

}  // namespace

int ValueCommand(Invocation &run) {
  if (!Operands(run, 1, 1)) return Usage(run, "value takes BLOCK");
  const Options &options = run.options;
  int block, last;
  if (!BlocksOperand(run, false, &block, &last)) return Usage(run, "");
  if (Geometry::IsTrailer(block) || block == 0) {
    return Usage(run, "value takes a data block (not block 0, not a trailer), not \"" +
                          Operand(run, 0) + "\"");
  }
  const std::string problem = ChangeProblem(options);
  if (!problem.empty()) return Usage(run, problem);
  const bool change = options.set || options.add || options.sub;
  bool given;
  KeyChoice key;
  if (!TypedKey(run, &given, &key.key_b, &key.key)) return Usage(run, "");
  if (change && !given) {
    return Usage(run, "a change needs the key that may write the block: -k a:KEY|b:KEY");
  }
  std::vector<KeyChoice> keys;
  if (!ReadKeys(run, given, key, &keys)) return kUsage;
  if (!run.Open()) return kLineFailed;
  const std::string what = "block " + std::to_string(block);
  Block data;
  int status = OnTheCard(run, block, what);
  if (status == kDone) status = ReadWithKeys(run, block, given, &keys, &data);
  if (status != kDone) return status;
  key = keys.front();
  ValueBlock value;
  std::string not_a_value;
  const bool valid = DecodeValueBlock(data.data(), &value, &not_a_value);
  if (change && (valid || options.set)) return ChangeValue(run, block, key.key_b, key.key, data);
  if (!valid) {
    run.output.Error(what + ": not a value block: " + not_a_value);
    return kCardSaidNo;
  }
  run.output.Text(what + ": " + ValueInWords(data));
  run.output.Record(
      {{"block", block}, {"value", value.value}, {"address", HexDigits(&value.address, 1)}});
  return kDone;
}

}  // namespace cmifare_cli
