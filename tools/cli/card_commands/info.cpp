// info: what a card is, at a glance: its UID, its type and how that was
// found, the manufacturer block decoded, which sectors open with the
// default keys, and whether it holds a MAD and an NDEF message. One walk
// over the card's trailers with the default keys, then only the blocks of
// the MAD and as much of the NDEF sectors as the message takes.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "command_line/commands.h"
#include "layouts/image_contents.h"
#include "layouts/manufacturer_block.h"

namespace cmifare_cli {

using json = nlohmann::ordered_json;

namespace {

// Reads `block` with a key the walk found for its sector, key A first.
Outcome ReadWithEitherKey(Invocation &run, const KeyMap &map, int block, Block *data) {
  Outcome outcome = Outcome::kNoKey;
  for (const bool key_b : {false, true}) {
    outcome = run.OpenSector(map, Geometry::SectorOf(block), key_b);
    if (outcome == Outcome::kOk) outcome = run.reader.ReadBlock(block, data);
    if (!IsRefusal(outcome)) return outcome;
  }
  return outcome;
}

// Reads the blocks from `first` to `last`, confirmed, up to one that no key
// found may read: what follows it is of no use, since neither a MAD nor an
// NDEF message may have a gap. kDone or the exit status.
int ReadBlocks(Invocation &run, KeyMap *map, int first, int last, CardImage *image) {
  for (int n = first; n <= last; ++n) {
    Block data;
    const Outcome outcome = ReadWithEitherKey(run, *map, n, &data);
    if (IsRefusal(outcome)) break;
    if (outcome != Outcome::kOk) return run.Failed(outcome, "block " + std::to_string(n));
    std::copy(data.begin(), data.end(), image->block(n));
    image->known[n] = true;
  }
  return run.Confirmed(map, image,
                       "blocks " + std::to_string(first) + " to " + std::to_string(last));
}

// Reads the MAD's blocks where sector 0's general purpose byte says there
// is one: sector 0's, then sector 16's where v2 is said. `read`: the MAD,
// or that there is none, is known.
int ReadMadBlocks(Invocation &run, KeyMap *map, CardImage *image, Mad *mad, bool *read) {
  if (!image->known[3]) return kDone;
  const bool present = (image->block(3)[cmifare_tools::kUserByteOffset] & kMadPresent) != 0;
  if (present) {
    const int status = ReadBlocks(run, map, 1, 2, image);
    if (status != kDone) return status;
  }
  *read = MadOfImage(*image, mad);
  if (!*read || !mad->Present() || !mad->WantsV2()) return kDone;
  const int first = Geometry::FirstBlock(kMadV2Sector);
  const int status = ReadBlocks(run, map, first, first + 2, image);
  if (status == kDone) MadOfImage(*image, mad);
  return status;
}

// Reads the NDEF sectors the MAD names, one at a time, until the message
// is whole (`found`); `problem` says why there is none. kDone or the exit
// status.
int ReadNdef(Invocation &run, KeyMap *map, const Mad &mad, CardImage *image, bool *found,
             std::vector<uint8_t> *message, std::string *problem) {
  *found = NdefOfImage(*image, mad, message, problem);
  for (const int sector : mad.SectorsOf(kNdefAid)) {
    if (*found) return kDone;
    const int status =
        ReadBlocks(run, map, Geometry::FirstBlock(sector), Geometry::TrailerOf(sector) - 1, image);
    if (status != kDone) return status;
    *found = NdefOfImage(*image, mad, message, problem);
  }
  return kDone;
}

std::string TypeName(const Geometry &geometry) {
  std::string name = geometry.name();
  name = name == "mini" ? "Mini" : name == "1k" ? "1K" : name == "2k" ? "2K" : "4K";
  return "MIFARE Classic " + name;
}

void ShowBlockZero(Invocation &run, const CardImage &image, size_t uid_length, json *record) {
  if (!image.known[0]) {
    run.output.Text("block 0: not read (sector 0 opens with no default key)");
    (*record)["block0"] = nullptr;
    return;
  }
  const ManufacturerBlock block = DecodeManufacturerBlock(image.block(0), uid_length);
  std::string line = "block 0: UID " + HexBytes(block.uid.data(), block.uid.size());
  json decoded = {{"uid", HexDigits(block.uid.data(), block.uid.size())}};
  if (block.has_bcc) {
    line += ", BCC " + HexBytes(&block.bcc, 1) + (block.bcc_holds ? " holds" : " fails");
    decoded["bcc"] = HexDigits(&block.bcc, 1);
    decoded["bcc_holds"] = block.bcc_holds;
  }
  line += ", SAK " + HexBytes(&block.sak, 1) + ", ATQA " + HexBytes(block.atqa, 2) +
          ", manufacturer bytes " + HexBytes(block.maker.data(), block.maker.size());
  decoded["sak"] = HexDigits(&block.sak, 1);
  decoded["atqa"] = HexDigits(block.atqa, 2);
  decoded["manufacturer"] = HexDigits(block.maker.data(), block.maker.size());
  run.output.Text(line);
  (*record)["block0"] = decoded;
}

void ShowSectors(Invocation &run, const KeyMap &map, json *record) {
  std::vector<int> open, closed;
  int key_a = 0, key_b = 0, key_b_read = 0;
  for (size_t sector = 0; sector < map.size(); ++sector) {
    const SectorKeys &keys = map[sector];
    const bool b = keys.b && !keys.b_read;
    key_a += keys.a ? 1 : 0;
    key_b += b ? 1 : 0;
    key_b_read += keys.b_read ? 1 : 0;
    (keys.a || b ? open : closed).push_back(static_cast<int>(sector));
  }
  run.output.Text("default keys: " + std::to_string(open.size()) + " of " +
                  std::to_string(map.size()) + " sectors open (key A: " + std::to_string(key_a) +
                  ", key B: " + std::to_string(key_b) +
                  ", key B readable as data: " + std::to_string(key_b_read) + ")" +
                  (closed.empty() ? "" : "; " + SectorList(closed) + " open with none"));
  (*record)["open"] = open;
  (*record)["closed"] = closed;
}

void ShowMad(Invocation &run, bool read, const Mad &mad, json *record) {
  if (!read) {
    run.output.Text("MAD: not known (sector 0 does not read with a default key)");
    (*record)["mad"] = nullptr;
    return;
  }
  if (!mad.Present()) {
    run.output.Text("MAD: none (the general purpose byte of sector 0 is " +
                    HexBytes(&mad.purpose, 1) + ", bit 7 clear)");
    (*record)["mad"] = false;
    return;
  }
  json parts = {{"version", mad.purpose & kMadVersionMask}};
  run.output.Text("MAD v1: " + DescribeMadPart(mad.v1));
  parts["v1_crc_holds"] = mad.v1.crc_holds;
  if (mad.has_v2) {
    run.output.Text("MAD v2: " + DescribeMadPart(mad.v2));
    parts["v2_crc_holds"] = mad.v2.crc_holds;
  } else if (mad.WantsV2()) {
    run.output.Text("MAD v2: not known (sector 16 does not read with a default key)");
    parts["v2_crc_holds"] = nullptr;
  }
  (*record)["mad"] = parts;
}

void ShowNdef(Invocation &run, bool found, const std::vector<uint8_t> &message,
              const std::string &problem, json *record) {
  if (!found) {
    run.output.Text("NDEF: none (" + problem + ")");
    (*record)["ndef"] = nullptr;
    (*record)["ndef_problem"] = problem;
    return;
  }
  std::vector<NdefRecord> records;
  std::string parse_problem;
  const bool parsed = message.empty() || ParseNdefMessage(message, &records, &parse_problem);
  run.output.Text(
      "NDEF: a message of " + std::to_string(message.size()) + " bytes, " +
      (parsed ? std::to_string(records.size()) + " record" + (records.size() == 1 ? "" : "s")
              : "its records unreadable (" + parse_problem + ")"));
  (*record)["ndef"] = {{"bytes", message.size()},
                       {"records", parsed ? json(records.size()) : json(nullptr)}};
}

}  // namespace

int InfoCommand(Invocation &run) {
  if (!Operands(run, 0, 0)) return Usage(run, "info takes no operands");
  std::vector<uint8_t> uid;
  KeyMap map;
  CardImage image;
  int status = WalkTheCard(run, DefaultKeys(), false, &uid, &map, &image);
  Mad mad;
  bool mad_read = false;
  if (status == kDone) status = ReadMadBlocks(run, &map, &image, &mad, &mad_read);
  std::vector<uint8_t> message;
  std::string problem = mad_read ? "no MAD names its sectors" : "the MAD is not known";
  bool ndef_found = false;
  if (status == kDone && mad_read && mad.Present()) {
    status = ReadNdef(run, &map, mad, &image, &ndef_found, &message, &problem);
  }
  if (status != kDone) return status;

  const CardSize &size = run.card_size();
  run.output.Text("UID " + HexBytes(uid.data(), uid.size()) + " (" + std::to_string(uid.size()) +
                  " bytes, as the card answered the seek)");
  run.output.Text(size.found ? "type " + TypeName(size.geometry) + " (" + size.evidence + ")"
                             : "type not known (" + size.evidence + "): taken as " +
                                   TypeName(run.options.geometry));
  json record = {{"uid", HexDigits(uid.data(), uid.size())},
                 {"type", size.found ? json(TypeName(size.geometry)) : json(nullptr)},
                 {"size", run.options.geometry.name()},
                 {"size_evidence", size.evidence}};
  ShowBlockZero(run, image, uid.size(), &record);
  ShowSectors(run, map, &record);
  ShowMad(run, mad_read, mad, &record);
  ShowNdef(run, ndef_found, message, problem, &record);
  run.output.Record(record);
  return kDone;
}

}  // namespace cmifare_cli
