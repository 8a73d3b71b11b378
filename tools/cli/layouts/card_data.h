// What cards carry above their blocks: value blocks, the MIFARE Application
// Directory (MAD) and NDEF messages in their TLV stream. Bytes in, bytes
// out: nothing here talks to a card.
#ifndef CMIFARE_TOOLS_CLI_CARD_DATA_H
#define CMIFARE_TOOLS_CLI_CARD_DATA_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "common/mifare.h"

namespace cmifare_cli {

// A value block: the value three times (plain, inverted, plain) in bytes
// 0..11, little-endian, then an address byte four times (plain, inverted,
// plain, inverted).
struct ValueBlock {
  int32_t value = 0;
  uint8_t address = 0;
};

// False with what breaks the layout ("bytes 4..7 are not the inverse of
// bytes 0..3") when `block` (16 bytes) is no value block.
bool DecodeValueBlock(const uint8_t *block, ValueBlock *value, std::string *problem);
void EncodeValueBlock(const ValueBlock &value, uint8_t *block);

// The MAD's CRC-8: polynomial 0x1D, preset 0xC7, most significant bit first.
uint8_t MadCrc(const uint8_t *bytes, size_t length);

constexpr int kMadV2Sector = 16;

// MAD v1 (sector 0, blocks 1 and 2: 32 bytes) or v2 (sector 16, blocks 0
// to 2: 48 bytes): a CRC, an info byte, then one AID per sector, each
// stored low byte first.
struct MadPart {
  uint8_t crc = 0, info = 0;
  bool crc_holds = false;
  int publisher_sector = 0;    // bits 0..5 of the info byte
  std::vector<uint16_t> aids;  // v1: sectors 1..15; v2: sectors 17..39
};

MadPart DecodeMadPart(const uint8_t *bytes, size_t length);
// "CRC 14 holds, card publisher sector 1".
std::string DescribeMadPart(const MadPart &part);
// The bytes of a MAD part (32 or 48) for `aids` and `info`, its CRC set.
std::vector<uint8_t> EncodeMadPart(const std::vector<uint16_t> &aids, uint8_t info, size_t length);
// "free", "defect", "reserved", "additional directory info", "card holder
// information", "not applicable", "NDEF"; empty for an AID not known here.
std::string AidName(uint16_t aid);

constexpr uint16_t kNdefAid = 0xE103;
constexpr uint16_t kFreeAid = 0x0000;
constexpr uint16_t kDefectAid = 0x0001;  // a sector whose keys are unknown
constexpr uint16_t kNotApplicableAid = 0x0005;

// The general purpose byte (a trailer's byte 9) of sector 0: bit 7 (DA)
// says a MAD is present, bits 0..1 its version.
constexpr uint8_t kMadPresent = 0x80, kMadVersionMask = 0x03;

// A card's MAD, as sector 0 and, for v2, sector 16 hold it.
struct Mad {
  uint8_t purpose = 0;  // the general purpose byte of sector 0
  MadPart v1, v2;
  bool has_v2 = false;
  cmifare_tools::Geometry geometry;  // the card's

  bool Present() const { return (purpose & kMadPresent) != 0; }
  // Version 2 is said, and the card has sector 16 to hold it.
  bool WantsV2() const;
  // The card's sectors whose AID is `aid`, in order.
  std::vector<int> SectorsOf(uint16_t aid) const;
};

// The MAD of a card of `geometry` from its blocks: `sector0` its blocks 0
// to 3 (64 bytes), `sector16` blocks 64 to 66 (48 bytes) or nullptr where
// they are not known. Only `purpose` is set when no MAD is present, and v2
// is taken only where WantsV2() and `sector16` is given.
Mad DecodeMad(const uint8_t *sector0, const uint8_t *sector16,
              const cmifare_tools::Geometry &geometry);

// The NDEF message of a TLV stream: false with the problem ("no NDEF
// message TLV", "the NDEF message TLV runs past the stream's end") when
// there is none to take. NULL TLVs are skipped, lock and memory control and
// other TLVs stepped over, a terminator ends the stream.
bool FindNdefMessage(const std::vector<uint8_t> &stream, std::vector<uint8_t> *message,
                     std::string *problem);
// The message as a TLV stream: 03, the length (one byte, or FF and two
// bytes big-endian from 255 on), the message, FE.
std::vector<uint8_t> NdefMessageTlv(const std::vector<uint8_t> &message);

// The type name formats (TNF) of NDEF records.
enum Tnf : uint8_t {
  kTnfEmpty = 0,
  kTnfWellKnown = 1,
  kTnfMime = 2,
  kTnfAbsoluteUri = 3,
  kTnfExternal = 4,
  kTnfUnknown = 5,
  kTnfUnchanged = 6,
};

struct NdefRecord {
  uint8_t tnf = kTnfEmpty;
  std::string type;
  std::vector<uint8_t> id, payload;
};

// The records of an NDEF message; false with the problem when a header
// runs past the message or the flags do not chain (MB on the first, ME on
// the last). Chunked records are refused.
bool ParseNdefMessage(const std::vector<uint8_t> &message, std::vector<NdefRecord> *records,
                      std::string *problem);
// The records as one message: MB on the first, ME on the last, each in the
// short form where its payload is below 256 bytes.
std::vector<uint8_t> EncodeNdefMessage(const std::vector<NdefRecord> &records);
// A well-known URI record, the longest abbreviation that fits taken out.
NdefRecord UriRecord(const std::string &uri);
// A well-known text record in UTF-8 with the language code `lang` (1 to 63
// bytes; see IsLanguageCode).
NdefRecord TextRecord(const std::string &text, const std::string &lang);
// A MIME record: `type` ("text/plain") and the payload.
NdefRecord MimeRecord(const std::string &type, const std::vector<uint8_t> &payload);
// 1 to 63 letters, digits and hyphens ("en", "de-CH"): what the status
// byte of a text record can carry and a language tag is made of.
bool IsLanguageCode(const std::string &lang);
// Whether `text` is well-formed UTF-8 (no overlong form, no surrogate), as
// the text of a URI or text record must be.
bool IsUtf8(const std::string &text);

// A text of a record: its language, its encoding ("UTF-8" or "UTF-16")
// and the text in UTF-8.
struct RecordText {
  std::string lang, encoding, text;
};

// What a record holds, as far as it is decoded here. The strings are
// printable: a control character or a byte that is no UTF-8 is written
// as \xNN, so that a card's bytes never reach a terminal, or JSON, raw.
struct RecordContents {
  enum class Kind { kUri, kText, kMime, kSmartPoster, kOther };
  Kind kind = Kind::kOther;
  std::string type;                // the record's type (kMime: the MIME type)
  std::string uri;                 // kUri, kSmartPoster: its abbreviation expanded
  RecordText text;                 // kText
  std::vector<RecordText> titles;  // kSmartPoster
};

RecordContents DecodeRecord(const NdefRecord &record);
// "URI https://example.com", "text (en): hello", "text (en, UTF-16):
// hello", "MIME text/plain, 3 bytes", "smart poster: URI https://example.com,
// title (en): Example", else the type, the TNF and the payload's size.
std::string DescribeRecord(const NdefRecord &record);

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_CARD_DATA_H
