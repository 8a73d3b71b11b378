// What cards carry, on the card: the MAD and NDEF, and a card brought
// back to factory state or laid out as an NFC Forum tag.
#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "layouts/card_data.h"
#include "command_line/commands.h"
#include "common/hex.h"
#include "common/words.h"
#include "common/trace.h"
#include "formats/output_file.h"
#include "card_commands/verify.h"

namespace cmifare_cli {

using cmifare_tools::AccessConditions;
using json = nlohmann::ordered_json;

namespace {

constexpr Key kMadKey = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
constexpr Key kNfcKey = {0xD3, 0xF7, 0xD3, 0xF7, 0xD3, 0xF7};
constexpr Key kFactoryKey = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The keys of -k, after `first`.
std::vector<Key> KeysAfter(const Invocation &run, const Key &first) {
  std::vector<Key> keys = {first};
  AddKeys(run.GivenKeys(), &keys);
  return keys;
}

// The keys the MAD's sectors are tried with: the public MAD key, those of
// -k and -d, and the factory key, which a card without a MAD still has.
// False when a dictionary cannot be read.
bool MadKeys(Invocation &run, std::vector<Key> *keys) {
  *keys = {kMadKey};
  if (!run.KeysOfOptions(keys)) return false;
  AddKeys({kFactoryKey}, keys);  // of the defaults, the factory key alone
  return true;
}

// "opens with none of the 2 keys A tried (A0A1A2A3A4A5 and FFFFFFFFFFFF):
// -k KEY or -d DICT adds others".
std::string OpensWithNone(const std::vector<Key> &keys) {
  const bool given = keys.size() > 2;
  return "opens with none of the " + std::to_string(keys.size()) + " keys A tried (" +
         KeyHex(kMadKey) + (given ? ", those of -k and -d, " : " and ") + KeyHex(kFactoryKey) +
         "): -k KEY or -d DICT adds others";
}

// Opens `sector` with the first of `keys` (key A) the card takes; kKeyRefused
// when none does.
Outcome OpenWithKeyA(Invocation &run, int sector, const std::vector<Key> &keys, KeyMap *map) {
  for (const Key &key : keys) {
    const Outcome outcome = run.reader.Authenticate(sector, false, key);
    if (outcome == Outcome::kKeyRefused) continue;
    if (outcome == Outcome::kOk) (*map)[sector].a = key;
    return outcome;
  }
  return Outcome::kKeyRefused;
}

// Reads `count` blocks from `first` onto the end of `bytes`, confirmed.
Outcome ReadBlocks(Invocation &run, int first, int count, std::vector<uint8_t> *bytes) {
  const size_t start = bytes->size();
  for (int n = first; n < first + count; ++n) {
    Block data;
    const Outcome outcome = run.reader.ReadBlock(n, &data);
    if (outcome != Outcome::kOk) return outcome;
    bytes->insert(bytes->end(), data.begin(), data.end());
  }
  return run.reader.ConfirmBlocks(first, count, bytes->data() + start);
}

// Opens the MAD sector `sector` and reads its `count` blocks from `first`:
// kDone, or the exit status after a message, which starts with `part`
// ("MAD not read") where no key opens the sector.
int ReadMadSector(Invocation &run, const std::vector<Key> &keys, const std::string &part,
                  int sector, int first, int count, std::vector<uint8_t> *bytes) {
  KeyMap map(40);
  Outcome outcome = OpenWithKeyA(run, sector, keys, &map);
  const std::string what = "sector " + std::to_string(sector);
  if (outcome == Outcome::kKeyRefused) {
    run.output.Error(part + ": " + what + " " + OpensWithNone(keys));
    return kCardSaidNo;
  }
  if (outcome == Outcome::kOk) outcome = ReadBlocks(run, first, count, bytes);
  return outcome == Outcome::kOk ? kDone : run.Failed(outcome, what);
}

// kDone when the part's CRC holds; otherwise says so.
int CrcStatus(Invocation &run, const char *name, const MadPart &part) {
  if (part.crc_holds) return kDone;
  run.output.Error(std::string(name) + ": the CRC fails (stored " + HexBytes(&part.crc, 1) + ")");
  return kCardSaidNo;
}

// Reads the MAD (see FindMad), the card found.
int ReadMad(Invocation &run, Mad *mad) {
  std::vector<Key> keys;
  if (!MadKeys(run, &keys)) return kUsage;
  std::vector<uint8_t> sector0, sector16;
  int status = ReadMadSector(run, keys, "MAD not read", 0, 0, 4, &sector0);
  if (status != kDone) return status;
  CardSize size;
  const bool typed = CardSizeOfBlockZero(sector0.data(), run.reader.uid_length(), &size);
  *mad = DecodeMad(sector0.data(), nullptr, typed ? size.geometry : run.options.geometry);
  if (!mad->Present()) {
    run.output.Error("no MAD: the general purpose byte of sector 0 is " +
                     HexBytes(&mad->purpose, 1) + ", whose MAD bit (80) is clear");
    return kCardSaidNo;
  }
  status = CrcStatus(run, "MAD v1", mad->v1);
  if (!mad->WantsV2()) return status;
  const int v2_status = ReadMadSector(run, keys, "MAD v2", kMadV2Sector, 64, 3, &sector16);
  if (v2_status != kDone) return v2_status;
  *mad = DecodeMad(sector0.data(), sector16.data(), mad->geometry);
  const int v2_crc = CrcStatus(run, "MAD v2", mad->v2);
  return status == kDone ? v2_crc : status;
}

}  // namespace

int FindMad(Invocation &run, Mad *mad) {
  if (!run.Open()) return kLineFailed;
  std::vector<uint8_t> uid;
  const int status = SeekFirst(run, &uid);
  return status == kDone ? ReadMad(run, mad) : status;
}

namespace {

void ShowMadPart(Invocation &run, const char *name, const MadPart &part, int first_sector,
                 const Geometry &geometry, json *record) {
  run.output.Text(std::string(name) + ": " + DescribeMadPart(part));
  json sectors = json::object();
  for (size_t i = 0; i < part.aids.size(); ++i) {
    const int sector = first_sector + static_cast<int>(i);
    if (!geometry.HasSector(sector)) break;
    const uint8_t aid[2] = {static_cast<uint8_t>(part.aids[i] >> 8),
                            static_cast<uint8_t>(part.aids[i])};
    const std::string name_of = AidName(part.aids[i]);
    char line[64];
    snprintf(line, sizeof line, "  sector %2d  %s", sector, HexDigits(aid, 2).c_str());
    run.output.Text(std::string(line) + (name_of.empty() ? "" : "  " + name_of));
    sectors[std::to_string(sector)] = HexDigits(aid, 2);
  }
  (*record)[name] = {{"crc", HexDigits(&part.crc, 1)},
                     {"crc_holds", part.crc_holds},
                     {"publisher_sector", part.publisher_sector},
                     {"sectors", sectors}};
}

}  // namespace

int MadCommand(Invocation &run) {
  if (!Operands(run, 0, 0)) return Usage(run, "mad takes no operands");
  Mad mad;
  const int status = FindMad(run, &mad);
  if (!mad.Present() || mad.v1.aids.empty()) return status;
  json record = {{"version", mad.purpose & kMadVersionMask}};
  ShowMadPart(run, "MAD v1", mad.v1, 1, mad.geometry, &record);
  if (mad.has_v2) ShowMadPart(run, "MAD v2", mad.v2, kMadV2Sector + 1, mad.geometry, &record);
  run.output.Record(record);
  return status;
}

// ---- NDEF ----

namespace {

// The data blocks of `sectors`, in order.
std::vector<int> DataBlocksOf(const std::vector<int> &sectors) {
  std::vector<int> blocks;
  for (const int sector : sectors) {
    for (int n = Geometry::FirstBlock(sector); n < Geometry::TrailerOf(sector); ++n) {
      blocks.push_back(n);
    }
  }
  return blocks;
}

// The NDEF sectors of `mad`, or the exit status and why there are none.
int NdefSectorsOf(Invocation &run, const Mad &mad, std::vector<int> *sectors) {
  *sectors = mad.SectorsOf(kNdefAid);
  if (!sectors->empty()) return kDone;
  run.output.Error("no NDEF sectors: the MAD names none with AID E103");
  return kCardSaidNo;
}

// The NDEF sectors of the card's MAD (FindMad), or the exit status.
int NdefSectors(Invocation &run, std::vector<int> *sectors) {
  Mad mad;
  const int status = FindMad(run, &mad);
  return status == kDone ? NdefSectorsOf(run, mad, sectors) : status;
}

// Opens `sector` with key A D3F7D3F7D3F7 or one of -k, into `map`; kKeyRefused
// said in words.
Outcome OpenNdefSector(Invocation &run, int sector, KeyMap *map) {
  const Outcome outcome = OpenWithKeyA(run, sector, KeysAfter(run, kNfcKey), map);
  if (outcome == Outcome::kKeyRefused) {
    run.output.Error("sector " + std::to_string(sector) +
                     ": opens with neither key A D3F7D3F7D3F7 nor the keys given (-k)");
  }
  return outcome;
}

}  // namespace

int ReadNdefMessage(Invocation &run, const Mad &mad, std::vector<int> *sectors,
                    std::vector<uint8_t> *message) {
  const int status = NdefSectorsOf(run, mad, sectors);
  if (status != kDone) return status;
  std::vector<uint8_t> stream;
  KeyMap map(40);
  std::string problem;
  // The sectors after the one that completes the message hold nothing of
  // it: they are neither read nor needed to open.
  for (size_t n = 0; n < sectors->size(); ++n) {
    const int sector = (*sectors)[n];
    Outcome outcome = OpenNdefSector(run, sector, &map);
    if (outcome == Outcome::kKeyRefused) return kCardSaidNo;
    if (outcome == Outcome::kOk) {
      outcome = ReadBlocks(run, Geometry::FirstBlock(sector), Geometry::BlocksInSector(sector) - 1,
                           &stream);
    }
    if (outcome != Outcome::kOk) return run.Failed(outcome, "sector " + std::to_string(sector));
    if (FindNdefMessage(stream, message, &problem)) {
      sectors->resize(n + 1);
      return kDone;
    }
  }
  run.output.Error("no NDEF message to read: " + problem);
  return kCardSaidNo;
}

namespace {

json TextJson(const RecordText &text) {
  return {{"lang", text.lang}, {"encoding", text.encoding}, {"text", text.text}};
}

// A record for scripts: its kind, TNF, type and payload's size, what it
// says, and its description as the text output gives it.
json RecordJson(const NdefRecord &record) {
  using Kind = RecordContents::Kind;
  const RecordContents contents = DecodeRecord(record);
  static const char *const kKinds[] = {"uri", "text", "mime", "smart_poster", "other"};
  json object = {{"kind", kKinds[static_cast<int>(contents.kind)]},
                 {"tnf", record.tnf},
                 {"type", contents.type},
                 {"size", record.payload.size()}};
  if (contents.kind == Kind::kUri || contents.kind == Kind::kSmartPoster) {
    object["uri"] = contents.uri;
  }
  if (contents.kind == Kind::kText) object.update(TextJson(contents.text));
  if (contents.kind == Kind::kSmartPoster) {
    object["titles"] = json::array();
    for (const RecordText &title : contents.titles) object["titles"].push_back(TextJson(title));
  }
  if (contents.kind == Kind::kOther) {
    object["payload"] = HexDigits(record.payload.data(), record.payload.size());
  }
  object["description"] = DescribeRecord(record);
  return object;
}

int NdefRead(Invocation &run) {
  OutputFile file;
  std::string error;
  const std::string &path = run.options.output;
  if (!path.empty() && !file.Open(path, &error)) {
    run.output.Error("cannot write the message " + error);
    return kUsage;
  }
  Mad mad;
  std::vector<int> sectors;
  std::vector<uint8_t> message;
  int status = FindMad(run, &mad);
  if (status == kDone) status = ReadNdefMessage(run, mad, &sectors, &message);
  if (status != kDone) return status;
  std::vector<NdefRecord> records;
  std::string problem;
  if (!ParseNdefMessage(message, &records, &problem)) {
    run.output.Error("no NDEF message to read: " + problem);
    return kCardSaidNo;
  }
  run.output.Text("NDEF message of " + std::to_string(message.size()) + " bytes in " +
                  SectorList(sectors) + (records.empty() ? ": empty" : ""));
  json described = json::array();
  for (size_t i = 0; i < records.size(); ++i) {
    run.output.Text("  record " + std::to_string(i + 1) + ": " + DescribeRecord(records[i]));
    described.push_back(RecordJson(records[i]));
  }
  run.output.Record({{"sectors", sectors},
                     {"message", HexDigits(message.data(), message.size())},
                     {"records", described}});
  if (!path.empty() && !file.Commit(std::string(message.begin(), message.end()), &error)) {
    run.output.Error("cannot write the message " + error);
    status = kUsage;
  }
  return status;
}

// The bytes of the file at `path`, for a message or a record's payload;
// false after a message naming it.
bool ReadMessageFile(Invocation &run, const std::string &path, const char *what,
                     std::vector<uint8_t> *bytes) {
  struct stat status;
  std::string contents, error;
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    error = path + ": a directory";
  } else if (cmifare_tools::ReadWholeFile(path, &contents, &error)) {
    bytes->assign(contents.begin(), contents.end());
    return true;
  }
  run.output.Error(std::string("cannot read the ") + what + " " + error);
  return false;
}

// A MIME type as a record can carry it: "type/subtype", printable ASCII,
// at most 255 bytes.
bool IsMimeType(const std::string &type) {
  const size_t slash = type.find('/');
  return type.size() <= 255 && slash != std::string::npos && slash != 0 &&
         slash + 1 != type.size() &&
         std::all_of(type.begin(), type.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// A message file of --file alone, whole: false after a message.
bool MessageOfFile(Invocation &run, const std::string &path, std::vector<uint8_t> *message) {
  if (!ReadMessageFile(run, path, "message", message)) return false;
  std::vector<NdefRecord> records;
  std::string problem;
  if (ParseNdefMessage(*message, &records, &problem) && !records.empty()) return true;
  run.output.Error(path + ": not an NDEF message (" +
                   (records.empty() && problem.empty() ? "empty" : problem) + ")");
  return false;
}

// The records of --uri, --text and --mime with its --file, in the order
// given; false after a usage message or one naming a file.
bool RecordsToWrite(Invocation &run, std::vector<NdefRecord> *records) {
  const Options &options = run.options;
  const auto &parts = options.message_parts;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string &option = parts[i].first, &value = parts[i].second;
    if ((option == "uri" || option == "text") && !IsUtf8(value)) {
      Usage(run, "--" + option + " takes UTF-8 text, and the one given holds other bytes");
      return false;
    } else if (option == "uri") {
      records->push_back(UriRecord(value));
    } else if (option == "text" && !IsLanguageCode(options.lang)) {
      Usage(run, "--lang takes a language code of 1 to 63 letters, digits and hyphens, not \"" +
                     options.lang + "\"");
      return false;
    } else if (option == "text") {
      records->push_back(TextRecord(value, options.lang));
    } else if (option != "mime") {
      Usage(run, "--file FILE is a whole message alone, or the payload of the --mime before it");
      return false;
    } else if (!IsMimeType(value)) {
      Usage(run, "--mime takes a MIME type such as text/plain, not \"" + value + "\"");
      return false;
    } else if (i + 1 == parts.size() || parts[i + 1].first != "file") {
      Usage(run, "--mime " + value + " takes its payload from a --file FILE right after it");
      return false;
    } else {
      std::vector<uint8_t> payload;
      if (!ReadMessageFile(run, parts[++i].second, "payload", &payload)) return false;
      records->push_back(MimeRecord(value, payload));
    }
  }
  return true;
}

// The message that the options give: the records of --uri, --text and
// --mime, or the message file of --file alone. False after a usage message
// or one naming a file.
bool MessageToWrite(Invocation &run, std::vector<uint8_t> *message, int *status) {
  const Options &options = run.options;
  const auto &parts = options.message_parts;
  *status = kUsage;
  if (parts.empty()) {
    Usage(run,
          "ndef write takes --uri URI, --text TEXT and --mime TYPE --file FILE, each as often as "
          "wanted, or --file FILE alone");
    return false;
  }
  if (parts.size() == 1 && parts[0].first == "file") {
    return MessageOfFile(run, parts[0].second, message);
  }
  std::vector<NdefRecord> records;
  if (!RecordsToWrite(run, &records)) return false;
  *message = EncodeNdefMessage(records);
  return true;
}

// The largest message that `capacity` bytes hold as a TLV.
size_t LargestMessage(size_t capacity) {
  if (capacity >= 4 + 255) return capacity - 4;
  return capacity >= 2 ? std::min<size_t>(capacity - 2, 254) : 0;
}

// Writes `stream` into `blocks`, 16 bytes each, every block verified:
// kDone, or the exit status after a message.
int WriteNdefBlocks(Invocation &run, const std::vector<int> &blocks,
                    const std::vector<uint8_t> &stream) {
  KeyMap map(40);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const int block = blocks[i], sector = Geometry::SectorOf(block);
    const std::string what = "block " + std::to_string(block);
    if (!map[sector].a) {
      const Outcome outcome = OpenNdefSector(run, sector, &map);
      if (outcome == Outcome::kKeyRefused) return kCardSaidNo;
      if (outcome != Outcome::kOk) return run.Failed(outcome, what);
    }
    Block data;
    std::copy_n(stream.begin() + static_cast<long>(i * 16), 16, data.begin());
    std::string problem;
    const Outcome outcome = WriteVerified(run, &map, block, false, data, &problem);
    if (outcome == Outcome::kRefused) return Refused(run, what, block, false, *map[sector].a, true);
    if (outcome != Outcome::kOk) return run.Failed(outcome, what);
    if (!problem.empty()) {
      run.output.Error(what + ": " + problem);
      return kCardSaidNo;
    }
  }
  return kDone;
}

// "blocks 4 and 5 of sector 1", "blocks 4 to 6 of sector 1 and block 8 of
// sector 2": the blocks of each sector lie together.
std::string BlocksBySector(const std::vector<int> &blocks) {
  std::vector<std::string> parts;
  for (size_t first = 0; first < blocks.size();) {
    const int sector = Geometry::SectorOf(blocks[first]);
    size_t last = first;
    while (last + 1 < blocks.size() && Geometry::SectorOf(blocks[last + 1]) == sector) ++last;
    const std::string from = std::to_string(blocks[first]), to = std::to_string(blocks[last]);
    parts.push_back(last == first       ? "block " + from
                    : last == first + 1 ? "blocks " + from + " and " + to
                                        : "blocks " + from + " to " + to);
    parts.back() += " of sector " + std::to_string(sector);
    first = last + 1;
  }
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return text;
}

int NdefWrite(Invocation &run) {
  std::vector<uint8_t> message;
  int status;
  if (!MessageToWrite(run, &message, &status)) return status;
  std::vector<int> sectors;
  status = NdefSectors(run, &sectors);
  if (status != kDone) return status;
  const std::vector<int> blocks = DataBlocksOf(sectors);
  std::vector<uint8_t> stream = NdefMessageTlv(message);
  const size_t capacity = blocks.size() * 16;
  // The terminator may be left out where the message fills the sectors.
  if (stream.size() - 1 > capacity) {
    run.output.Error("the message of " + std::to_string(message.size()) +
                     " bytes does not fit: the NDEF sectors (" + SectorList(sectors) + ") hold " +
                     std::to_string(capacity) + " bytes, a message of at most " +
                     std::to_string(LargestMessage(capacity)) + ": nothing written");
    return kCardSaidNo;
  }
  stream.resize(std::min(capacity, (stream.size() + 15) / 16 * 16), 0);
  const std::vector<int> written(blocks.begin(),
                                 blocks.begin() + static_cast<long>(stream.size() / 16));
  std::vector<int> touched;
  for (const int block : written) {
    if (touched.empty() || touched.back() != Geometry::SectorOf(block)) {
      touched.push_back(Geometry::SectorOf(block));
    }
  }
  const std::string what = "NDEF message of " + std::to_string(message.size()) + " bytes";
  if (run.options.dry_run) {
    run.output.Text("dry run: the " + what + " would be written into " + BlocksBySector(written) +
                    "; nothing written");
    run.output.Record(
        {{"sectors", touched}, {"blocks", written}, {"bytes", message.size()}, {"dry_run", true}});
    return kDone;
  }
  status = WriteNdefBlocks(run, written, stream);
  if (status != kDone) return status;
  run.output.Text(what + " written into " + BlocksBySector(written) + " and verified");
  run.output.Record(
      {{"sectors", touched}, {"blocks", written}, {"bytes", message.size()}, {"verified", true}});
  return kDone;
}

void SetTrailer(CardImage *image, int sector, const Key &key_a, const char *access, uint8_t purpose,
                const Key &key_b) {
  uint8_t *trailer = image->block(Geometry::TrailerOf(sector));
  std::copy(key_a.begin(), key_a.end(), trailer);
  std::vector<uint8_t> bits;
  cmifare_tools::ParseHex(access, &bits);
  std::copy(bits.begin(), bits.end(), trailer + 6);
  trailer[9] = purpose;
  std::copy(key_b.begin(), key_b.end(), trailer + 10);
}

// A card of `card`'s size, every block known and zero but block 0, which
// is the card's.
CardImage BlankCard(const CardImage &card) {
  CardImage image(card.geometry);
  std::fill(image.known.begin(), image.known.end(), true);
  std::copy_n(card.block(0), 16, image.block(0));
  image.known[0] = card.known[0];
  return image;
}

// Whether the walk opened `sector`: a key read a block of it.
bool Opened(const CardImage &card, int sector) {
  const auto first = card.known.begin() + Geometry::FirstBlock(sector);
  return std::any_of(first, first + Geometry::BlocksInSector(sector),
                     [](bool known) { return known; });
}

// Sector `sector` of `image` as the walk found it on `card`: what is known
// of it is what is wanted, so that nothing of it is written.
void KeepAsItIs(const CardImage &card, int sector, CardImage *image) {
  const int first = Geometry::FirstBlock(sector), count = Geometry::BlocksInSector(sector);
  std::copy_n(card.block(first), 16 * count, image->block(first));
  std::copy_n(card.known.begin() + first, count, image->known.begin() + first);
  image->unknown_keys[sector] = card.unknown_keys[sector];
}

// Whether the access bits of `sector`'s trailer on the card let some key
// change it into `wanted`: each of key A, the access bits (with the user
// byte) and key B that differs, or may, needs a key that may write it. A
// trailer the walk could not read cannot tell, so it is left.
bool TrailerMayBecome(const CardImage &card, int sector, const uint8_t *wanted) {
  const int trailer = Geometry::TrailerOf(sector);
  AccessConditions conditions;
  if (!card.known[trailer] ||
      !AccessConditions::Decode(card.block(trailer) + cmifare_tools::kAccessBitsOffset,
                                &conditions)) {
    return false;  // mutate: skip (a sector that opens has its trailer read, its bits whole)
  }
  const cmifare_tools::TrailerPermissions may = conditions.trailer();
  const struct {
    int from, to;
    cmifare_tools::KeySet writers;
  } kParts[] = {{0, 6, may.write_key_a}, {6, 10, may.write_access_bits}, {10, 16, may.write_key_b}};
  for (const auto &part : kParts) {
    bool same = true;
    for (int i = part.from; i < part.to; ++i) {
      same = same && card.ByteKnown(trailer, i) && card.block(trailer)[i] == wanted[i];
    }
    if (!same && !conditions.Allows(part.writers, false) &&
        !conditions.Allows(part.writers, true)) {
      return false;
    }
  }
  return true;
}

// The card as an empty NFC Forum tag: MAD v1 (and v2 on 2K and 4K) in the
// MAD sectors, every other sector NDEF, an empty message in the first;
// block 0 as the card has it. A sector the walk could not open is left as
// it is, "defect" in the MAD (its code for a sector whose keys are
// unknown), which readers of NDEF skip as they skip any AID but E103.
// So is a sector whose access bits let no key give it an NDEF trailer,
// listed in `locked`. Without sector 0 there is no MAD, so nothing is
// worth writing; without sector 16, MAD v1 alone, and sectors 17 on are
// left as they are.
CardImage NdefLayout(Invocation &run, const CardImage &card, const Key &key_b,
                     std::vector<int> *locked) {
  const Geometry &geometry = card.geometry;
  if (!Opened(card, 0)) {
    run.output.Error(
        "no MAD can be written: sector 0 opens with no key; every sector left as it was");
    return card;
  }
  const bool two_parts = geometry.HasSector(kMadV2Sector) && Opened(card, kMadV2Sector);
  if (geometry.HasSector(kMadV2Sector) && !two_parts) {
    run.output.Error(
        "MAD v1 alone: sector 16, which would hold MAD v2, opens with no key; sectors 17 to " +
        std::to_string(geometry.sectors() - 1) + " left as they were");
  }
  CardImage image = BlankCard(card);
  std::vector<uint16_t> v1, v2;
  int first_ndef = 0;
  for (int sector = 1; sector < 40; ++sector) {
    if (sector == kMadV2Sector) continue;
    const bool listed = sector < kMadV2Sector || two_parts;
    uint16_t aid = kNotApplicableAid;
    if (geometry.HasSector(sector)) aid = listed && Opened(card, sector) ? kNdefAid : kDefectAid;
    if (aid == kNdefAid) {
      SetTrailer(&image, sector, kNfcKey, "7F0788", 0x40, key_b);
      if (!TrailerMayBecome(card, sector, image.block(Geometry::TrailerOf(sector)))) {
        run.output.Error("sector " + std::to_string(sector) +
                         ": its access bits let no key give it an NDEF trailer; left as it was, "
                         "defect in the MAD");
        locked->push_back(sector);
        aid = kDefectAid;
      }
    }
    if (aid == kDefectAid) KeepAsItIs(card, sector, &image);
    if (aid == kNdefAid && first_ndef == 0) first_ndef = sector;
    (sector < kMadV2Sector ? v1 : v2).push_back(aid);
  }
  // The card publisher sector: the first NDEF sector, as NFC Forum tags have it.
  const std::vector<uint8_t> first = EncodeMadPart(v1, static_cast<uint8_t>(first_ndef), 32);
  std::copy(first.begin(), first.end(), image.block(1));
  const uint8_t purpose = two_parts ? 0xC2 : 0xC1;
  SetTrailer(&image, 0, kMadKey, "787788", purpose, key_b);
  if (two_parts) {
    const std::vector<uint8_t> second = EncodeMadPart(v2, 0x00, 48);
    std::copy(second.begin(), second.end(), image.block(64));
    SetTrailer(&image, kMadV2Sector, kMadKey, "787788", purpose, key_b);
  }
  const uint8_t empty[] = {0x03, 0x00, 0xFE};
  if (first_ndef != 0) std::copy(empty, empty + 3, image.block(Geometry::FirstBlock(first_ndef)));
  return image;
}

int NdefFormat(Invocation &run) {
  Key key_b = kFactoryKey;
  if (!run.options.key_b.empty() && !ParseKey(run.options.key_b, &key_b)) {
    return Usage(run, "--key-b takes a key of 12 hex digits, not \"" + run.options.key_b + "\"");
  }
  std::vector<Key> candidates;
  if (!run.CandidateKeys({}, &candidates)) return kUsage;
  run.options.trailers = true;
  std::vector<int> locked;
  const int status = WriteImage(run, candidates, "an NFC Forum layout", [&](const CardImage &card) {
    return NdefLayout(run, card, key_b, &locked);
  });
  return status == kDone && !locked.empty() ? kCardSaidNo : status;
}

}  // namespace

int NdefCommand(Invocation &run) {
  const std::string action = Operands(run, 1, 1) ? Operand(run, 0) : "";
  if (action == "read") return NdefRead(run);
  if (action == "write") return NdefWrite(run);
  if (action == "format") return NdefFormat(run);
  return Usage(run, "ndef takes read, write or format");
}

int FormatCommand(Invocation &run) {
  if (!Operands(run, 0, 0)) return Usage(run, "format takes no operands");
  std::vector<Key> candidates;
  if (!run.CandidateKeys({}, &candidates)) return kUsage;
  run.options.trailers = true;
  return WriteImage(run, candidates, "factory state", [](const CardImage &card) {
    CardImage image = BlankCard(card);
    for (int sector = 0; sector < card.geometry.sectors(); ++sector) {
      SetTrailer(&image, sector, kFactoryKey, "FF0780", 0x69, kFactoryKey);
    }
    return image;
  });
}

}  // namespace cmifare_cli
