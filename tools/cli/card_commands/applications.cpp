// What cards carry, on the card: the MAD and NDEF, and a card brought
// back to factory state or laid out as an NFC Forum tag.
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

struct Mad {
  uint8_t purpose = 0;  // sector 0's general purpose byte
  MadPart v1, v2;
  bool has_v2 = false;
  Geometry geometry;  // as block 0 shows it

  // The sectors whose AID is `aid`, in order.
  std::vector<int> SectorsOf(uint16_t aid) const {
    std::vector<int> sectors;
    const auto take = [&](const MadPart &part, int sector) {
      for (const uint16_t each : part.aids) {
        if (each == aid && geometry.HasSector(sector)) sectors.push_back(sector);
        ++sector;
      }
    };
    take(v1, 1);
    if (has_v2) take(v2, kMadV2Sector + 1);
    return sectors;
  }
};

// Reads the MAD with the MAD key or those of -k; says why there is none,
// or that a CRC fails, and returns the exit status.
int ReadMad(Invocation &run, Mad *mad) {
  KeyMap map(40);
  const std::vector<Key> keys = KeysAfter(run, kMadKey);
  Outcome outcome = OpenWithKeyA(run, 0, keys, &map);
  if (outcome == Outcome::kKeyRefused) {
    run.output.Error(
        "no MAD: sector 0 does not open with key A A0A1A2A3A4A5 or the keys "
        "given (-k)");
    return kCardSaidNo;
  }
  std::vector<uint8_t> sector0;
  if (outcome == Outcome::kOk) outcome = ReadBlocks(run, 0, 4, &sector0);
  if (outcome != Outcome::kOk) return run.Failed(outcome, "sector 0");
  CardSize size;
  if (CardSizeOfBlockZero(sector0.data(), run.reader.uid_length(), &size)) {
    mad->geometry = size.geometry;
  } else {
    mad->geometry = run.options.geometry;
  }
  mad->purpose = sector0[3 * 16 + cmifare_tools::kUserByteOffset];
  if ((mad->purpose & 0x80) == 0) {
    run.output.Error("no MAD: the general purpose byte of sector 0 is " +
                     HexBytes(&mad->purpose, 1) + ", which says none is present (bit 7 clear)");
    return kCardSaidNo;
  }
  mad->v1 = DecodeMadPart(sector0.data() + 16, 32);
  int status = kDone;
  if (!mad->v1.crc_holds) {
    run.output.Error("MAD v1: the CRC fails (stored " + HexBytes(&mad->v1.crc, 1) + ")");
    status = kCardSaidNo;
  }
  if ((mad->purpose & 0x03) != 2 || !mad->geometry.HasSector(kMadV2Sector)) return status;
  outcome = OpenWithKeyA(run, kMadV2Sector, keys, &map);
  std::vector<uint8_t> sector16;
  if (outcome == Outcome::kOk) outcome = ReadBlocks(run, 64, 3, &sector16);
  if (outcome == Outcome::kKeyRefused || outcome == Outcome::kRefused) {
    run.output.Error("MAD v2: sector 16 does not open or read with the MAD key");
    return kCardSaidNo;
  }
  if (outcome != Outcome::kOk) return run.Failed(outcome, "sector 16");
  mad->has_v2 = true;
  mad->v2 = DecodeMadPart(sector16.data(), 48);
  if (!mad->v2.crc_holds) {
    run.output.Error("MAD v2: the CRC fails (stored " + HexBytes(&mad->v2.crc, 1) + ")");
    status = kCardSaidNo;
  }
  return status;
}

// The device opened, the card found, its MAD read (ReadMad).
int FindMad(Invocation &run, Mad *mad) {
  if (!run.Open()) return kLineFailed;
  std::vector<uint8_t> uid;
  const int status = SeekFirst(run, &uid);
  return status == kDone ? ReadMad(run, mad) : status;
}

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
  if ((mad.purpose & 0x80) == 0 || mad.v1.aids.empty()) return status;
  json record = {{"version", mad.purpose & 0x03}};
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

// The NDEF sectors of the MAD, or the exit status and why there are none.
int NdefSectors(Invocation &run, std::vector<int> *sectors) {
  Mad mad;
  const int status = FindMad(run, &mad);
  if (status != kDone) return status;
  *sectors = mad.SectorsOf(kNdefAid);
  if (!sectors->empty()) return kDone;
  run.output.Error("no NDEF sectors: the MAD names none with AID E103");
  return kCardSaidNo;
}

int NdefRead(Invocation &run) {
  OutputFile file;
  std::string error;
  const std::string &path = run.options.output;
  if (!path.empty() && !file.Open(path, &error)) {
    run.output.Error("cannot write the message " + error);
    return kUsage;
  }
  std::vector<int> sectors;
  int status = NdefSectors(run, &sectors);
  if (status != kDone) return status;
  std::vector<uint8_t> stream;
  KeyMap map(40);
  for (const int sector : sectors) {
    Outcome outcome = OpenWithKeyA(run, sector, KeysAfter(run, kNfcKey), &map);
    if (outcome == Outcome::kOk) {
      outcome = ReadBlocks(run, Geometry::FirstBlock(sector), Geometry::BlocksInSector(sector) - 1,
                           &stream);
    }
    if (outcome == Outcome::kKeyRefused) {
      run.output.Error("sector " + std::to_string(sector) +
                       ": opens with neither key A D3F7D3F7D3F7 nor the keys given (-k)");
      return kCardSaidNo;
    }
    if (outcome != Outcome::kOk) return run.Failed(outcome, "sector " + std::to_string(sector));
  }
  std::vector<uint8_t> message;
  std::vector<NdefRecord> records;
  std::string problem;
  if (!FindNdefMessage(stream, &message, &problem) ||
      !ParseNdefMessage(message, &records, &problem)) {
    run.output.Error("no NDEF message to read: " + problem);
    return kCardSaidNo;
  }
  run.output.Text("NDEF message of " + std::to_string(message.size()) + " bytes in " +
                  SectorList(sectors) + (records.empty() ? ": empty" : ""));
  json described = json::array();
  for (size_t i = 0; i < records.size(); ++i) {
    run.output.Text("  record " + std::to_string(i + 1) + ": " + DescribeRecord(records[i]));
    described.push_back(DescribeRecord(records[i]));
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

// The message that --uri, --text or --file give; false after a usage
// message or one naming the file.
bool MessageToWrite(Invocation &run, std::vector<uint8_t> *message, int *status) {
  const Options &options = run.options;
  const int given = !options.uri.empty() + !options.text.empty() + !options.message_file.empty();
  *status = kUsage;
  if (given != 1) {
    Usage(run, "ndef write takes one of --uri URI, --text TEXT and --file FILE");
    return false;
  }
  if (!options.message_file.empty()) {
    std::string contents, error;
    if (!cmifare_tools::ReadWholeFile(options.message_file, &contents, &error)) {
      run.output.Error("cannot read the message " + error);
      return false;
    }
    message->assign(contents.begin(), contents.end());
    std::vector<NdefRecord> records;
    std::string problem;
    if (!ParseNdefMessage(*message, &records, &problem) || records.empty()) {
      run.output.Error(options.message_file + ": not an NDEF message (" +
                       (records.empty() && problem.empty() ? "empty" : problem) + ")");
      return false;
    }
    return true;
  }
  *message = EncodeNdefRecord(options.uri.empty() ? TextRecord(options.text, options.lang)
                                                  : UriRecord(options.uri));
  return true;
}

// The largest message that `capacity` bytes hold as a TLV.
size_t LargestMessage(size_t capacity) {
  if (capacity >= 4 + 255) return capacity - 4;
  return capacity >= 2 ? std::min<size_t>(capacity - 2, 254) : 0;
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
  KeyMap map(40);
  for (size_t i = 0; i * 16 < stream.size(); ++i) {
    const int block = blocks[i], sector = Geometry::SectorOf(block);
    Outcome outcome = Outcome::kOk;
    if (!map[sector].a) outcome = OpenWithKeyA(run, sector, KeysAfter(run, kNfcKey), &map);
    Block data;
    std::copy_n(stream.begin() + static_cast<long>(i * 16), 16, data.begin());
    std::string problem;
    if (outcome == Outcome::kOk) {
      outcome = WriteVerified(run, &map, block, false, data, &problem);
    }
    const std::string what = "block " + std::to_string(block);
    if (outcome == Outcome::kKeyRefused) {
      run.output.Error("sector " + std::to_string(sector) +
                       ": opens with neither key A D3F7D3F7D3F7 nor the keys given (-k)");
      return kCardSaidNo;
    }
    if (outcome == Outcome::kRefused) return Refused(run, what, block, false, *map[sector].a, true);
    if (outcome != Outcome::kOk) return run.Failed(outcome, what);
    if (!problem.empty()) {
      run.output.Error(what + ": " + problem);
      return kCardSaidNo;
    }
  }
  run.output.Text("NDEF message of " + std::to_string(message.size()) + " bytes written into " +
                  SectorList(sectors) + " and verified");
  run.output.Record({{"sectors", sectors}, {"bytes", message.size()}, {"verified", true}});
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

// The card as an empty NFC Forum tag: MAD v1 (and v2 on 2K and 4K) in the
// MAD sectors, every other sector NDEF, an empty message first; block 0 as
// the card has it.
CardImage NdefLayout(const CardImage &card, const Key &key_b) {
  const Geometry &geometry = card.geometry;
  CardImage image(geometry);
  std::fill(image.known.begin(), image.known.end(), true);
  std::copy_n(card.block(0), 16, image.block(0));
  image.known[0] = card.known[0];
  const bool two_parts = geometry.HasSector(kMadV2Sector);
  std::vector<uint16_t> v1, v2;
  for (int sector = 1; sector < 40; ++sector) {
    const uint16_t aid = geometry.HasSector(sector) ? kNdefAid : kNotApplicableAid;
    if (sector < kMadV2Sector) v1.push_back(aid);
    if (sector > kMadV2Sector) v2.push_back(aid);
  }
  const std::vector<uint8_t> first = EncodeMadPart(v1, 0x01, 32);
  std::copy(first.begin(), first.end(), image.block(1));
  const uint8_t purpose = two_parts ? 0xC2 : 0xC1;
  SetTrailer(&image, 0, kMadKey, "787788", purpose, key_b);
  if (two_parts) {
    const std::vector<uint8_t> second = EncodeMadPart(v2, 0x00, 48);
    std::copy(second.begin(), second.end(), image.block(64));
    SetTrailer(&image, kMadV2Sector, kMadKey, "787788", purpose, key_b);
  }
  for (int sector = 1; sector < geometry.sectors(); ++sector) {
    if (sector == kMadV2Sector) continue;
    SetTrailer(&image, sector, kNfcKey, "7F0788", 0x40, key_b);
  }
  const uint8_t empty[] = {0x03, 0x00, 0xFE};
  std::copy(empty, empty + 3, image.block(4));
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
  return WriteImage(run, candidates, "an NFC Forum layout",
                    [&](const CardImage &card) { return NdefLayout(card, key_b); });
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
    CardImage image(card.geometry);
    std::fill(image.known.begin(), image.known.end(), true);
    std::copy_n(card.block(0), 16, image.block(0));
    image.known[0] = card.known[0];
    for (int sector = 0; sector < card.geometry.sectors(); ++sector) {
      SetTrailer(&image, sector, kFactoryKey, "FF0780", 0x69, kFactoryKey);
    }
    return image;
  });
}

}  // namespace cmifare_cli
