#include "card_commands/verify.h"

#include <algorithm>

namespace cmifare_cli {

using cmifare_tools::AccessConditions;
using cmifare_tools::Grants;
using cmifare_tools::TrailerPermissions;

namespace {

// What a trailer holding `data` reads back as to the key that opened it:
// never key A, the access bits and key B where that key may read them.
Block TrailerAsRead(const Block &data, bool key_b) {
  Block shown{};
  AccessConditions conditions;
  if (!AccessConditions::Decode(data.data() + 6, &conditions)) return shown;
  const TrailerPermissions permissions = conditions.trailer();
  if (Grants(permissions.read_access_bits, key_b)) {
    std::copy_n(data.begin() + 6, 4, shown.begin() + 6);
  }
  if (Grants(permissions.read_key_b, key_b)) std::copy_n(data.begin() + 10, 6, shown.begin() + 10);
  return shown;
}

std::string Differs(const Block &wanted, const Block &found) {
  return "read back differs: wrote " + HexBytes(wanted.data(), 16) + ", the card holds " +
         HexBytes(found.data(), 16);
}

Outcome VerifyTrailer(Invocation &run, KeyMap *map, int block, bool written_with_b,
                      const Block &data, std::string *problem) {
  const int sector = Geometry::SectorOf(block);
  // Read back with the new key of the type that wrote, unless the new bits
  // make key B readable: then it is no key, and key A reads back.
  AccessConditions written;
  const bool key_b = written_with_b && !(AccessConditions::Decode(data.data() + 6, &written) &&
                                         written.KeyBIsReadable());
  Key new_key;
  std::copy_n(data.begin() + (key_b ? 10 : 0), 6, new_key.begin());
  const Outcome opened = run.reader.Authenticate(sector, key_b, new_key);
  if (opened == Outcome::kKeyRefused) {
    *problem = std::string("the card does not take the new key ") + (key_b ? "B" : "A") +
               ": the trailer does not hold what was written";
    return Outcome::kOk;
  }
  if (opened != Outcome::kOk) return opened;
  Key key_a, key_b_bytes;
  std::copy_n(data.begin(), 6, key_a.begin());
  std::copy_n(data.begin() + 10, 6, key_b_bytes.begin());
  SectorKeys &keys = (*map)[sector];
  keys.a = key_a;
  keys.b = key_b_bytes;
  AccessConditions conditions;
  keys.b_read =
      AccessConditions::Decode(data.data() + 6, &conditions) && conditions.KeyBIsReadable();
  Block found;
  const Outcome read = run.reader.ReadConfirmed(block, &found);
  if (read == Outcome::kRefused) {
    *problem = "written, but the trailer cannot be read back";
    return Outcome::kOk;
  }
  if (read != Outcome::kOk) return read;
  const Block expected = TrailerAsRead(data, key_b);
  if (found != expected) *problem = Differs(expected, found);
  return Outcome::kOk;
}

// After a trailer write whose reply was lost, which key the card now takes.
void ReportTrailerKey(Invocation &run, int sector) {
  const std::string where = "sector " + std::to_string(sector) + ": ";
  switch (run.reader.trailer_key()) {
    case TrailerKey::kNewKey:
      run.output.Error(where + "the card took the new trailer: its new key opens the sector");
      break;
    case TrailerKey::kOldKey:
      run.output.Error(where +
                       "the card did not take the new trailer: the old key still "
                       "opens the sector");
      break;
    case TrailerKey::kUnknown:
      run.output.Error(where + "neither the old nor the new key opens the sector now");
      break;
    case TrailerKey::kNotInDoubt:
      break;
  }
}

}  // namespace

void SayInDoubt(Invocation &run, int block, const Block &data) {
  std::string keys;
  if (Geometry::IsTrailer(block)) {
    AccessConditions conditions;
    const bool key_b_readable =
        AccessConditions::Decode(data.data() + 6, &conditions) && conditions.KeyBIsReadable();
    keys = "; sector " + std::to_string(Geometry::SectorOf(block)) +
           " may now open only with the new " +
           (key_b_readable ? "key A " + HexDigits(data.data(), 6)
                           : "keys: key A " + HexDigits(data.data(), 6) + ", key B " +
                                 HexDigits(data.data() + 10, 6));
  }
  run.output.Error("block " + std::to_string(block) +
                   ": the write may have been applied, but the block cannot be read back to "
                   "tell" +
                   keys);
}

Outcome WriteVerified(Invocation &run, KeyMap *map, int block, bool key_b, const Block &data,
                      std::string *problem, bool *in_doubt) {
  problem->clear();
  if (in_doubt != nullptr) *in_doubt = false;
  const int sector = Geometry::SectorOf(block);
  Outcome outcome = run.OpenSector(*map, sector, key_b);
  if (outcome != Outcome::kOk) return outcome;
  outcome = run.reader.WriteBlock(block, data);
  if (outcome != Outcome::kOk) {
    ReportTrailerKey(run, sector);
    // Whatever failed but the card's refusal may have come after the write
    // went out, even where the session could not send the next command.
    if (in_doubt != nullptr) {
      *in_doubt = outcome != Outcome::kRefused && run.reader.trailer_key() != TrailerKey::kOldKey;
    }
    return outcome;
  }
  if (Geometry::IsTrailer(block)) return VerifyTrailer(run, map, block, key_b, data, problem);
  // Read back with the key that wrote, else with the sector's other key.
  for (const bool reader_key_b : {key_b, !key_b}) {
    Block found;
    Outcome read = run.OpenSector(*map, sector, reader_key_b);
    if (read == Outcome::kOk) read = run.reader.ReadConfirmed(block, &found);
    if (IsRefusal(read)) continue;
    if (read != Outcome::kOk) return read;
    if (found != data) *problem = Differs(data, found);
    return Outcome::kOk;
  }
  *problem = "written, but no known key may read it back: not verified";
  return Outcome::kOk;
}

}  // namespace cmifare_cli
