#include "layouts/card_data.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "common/hex.h"

namespace cmifare_cli {

namespace {

uint32_t Little32(const uint8_t *bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void PutLittle32(uint32_t value, uint8_t *bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The URI abbreviation codes of the NFC Forum's URI record type.
constexpr const char *kUriPrefixes[] = {
    "",
    "http://www.",
    "https://www.",
    "http://",
    "https://",
    "tel:",
    "mailto:",
    "ftp://anonymous:anonymous@",
    "ftp://ftp.",
    "ftps://",
    "sftp://",
    "smb://",
    "nfs://",
    "ftp://",
    "dav://",
    "news:",
    "telnet://",
    "imap:",
    "rtsp://",
    "urn:",
    "pop:",
    "sip:",
    "sips:",
    "tftp:",
    "btspp://",
    "btl2cap://",
    "btgoep://",
    "tcpobex://",
    "irdaobex://",
    "file://",
    "urn:epc:id:",
    "urn:epc:tag:",
    "urn:epc:pat:",
    "urn:epc:raw:",
    "urn:epc:",
    "urn:nfc:",
};
constexpr size_t kUriPrefixCount = sizeof kUriPrefixes / sizeof *kUriPrefixes;

constexpr uint8_t kMessageBegin = 0x80, kMessageEnd = 0x40, kChunk = 0x20, kShort = 0x10,
                  kIdLength = 0x08, kTnfMask = 0x07;
constexpr uint8_t kLanguageLengthMask = 0x3F;  // of a text record's status byte

}  // namespace

bool DecodeValueBlock(const uint8_t *block, ValueBlock *value, std::string *problem) {
  const uint32_t plain = Little32(block), inverted = Little32(block + 4),
                 again = Little32(block + 8);
  if (inverted != ~plain) {
    *problem = "bytes 4..7 are not the inverse of bytes 0..3";
  } else if (again != plain) {
    *problem = "bytes 8..11 do not repeat bytes 0..3";
  } else if (block[13] != static_cast<uint8_t>(~block[12]) || block[14] != block[12] ||
             block[15] != block[13]) {
    *problem = "bytes 12..15 are not an address, its inverse, the address, its inverse";
  } else {
    value->value = static_cast<int32_t>(plain);
    value->address = block[12];
    return true;
  }
  return false;
}

void EncodeValueBlock(const ValueBlock &value, uint8_t *block) {
  const uint32_t plain = static_cast<uint32_t>(value.value);
  PutLittle32(plain, block);
  PutLittle32(~plain, block + 4);
  PutLittle32(plain, block + 8);
  block[12] = block[14] = value.address;
  block[13] = block[15] = static_cast<uint8_t>(~value.address);
}

uint8_t MadCrc(const uint8_t *bytes, size_t length) {
  uint8_t crc = 0xC7;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x1D : crc << 1);
    }
  }
  return crc;
}

MadPart DecodeMadPart(const uint8_t *bytes, size_t length) {
  MadPart part;
  part.crc = bytes[0];
  part.info = bytes[1];
  part.crc_holds = MadCrc(bytes + 1, length - 1) == part.crc;
  part.publisher_sector = part.info & 0x3F;
  for (size_t at = 2; at + 1 < length; at += 2) {
    part.aids.push_back(static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8));
  }
  return part;
}

std::string DescribeMadPart(const MadPart &part) {
  return "CRC " + cmifare_tools::ToHexDigits(&part.crc, 1) +
         (part.crc_holds ? " holds" : " fails") + ", card publisher sector " +
         std::to_string(part.publisher_sector);
}

std::vector<uint8_t> EncodeMadPart(const std::vector<uint16_t> &aids, uint8_t info, size_t length) {
  std::vector<uint8_t> bytes(length, 0);
  bytes[1] = info;
  for (size_t i = 0; i < aids.size() && 3 + 2 * i < length; ++i) {
    bytes[2 + 2 * i] = static_cast<uint8_t>(aids[i]);
    bytes[3 + 2 * i] = static_cast<uint8_t>(aids[i] >> 8);
  }
  bytes[0] = MadCrc(bytes.data() + 1, length - 1);
  return bytes;
}

bool Mad::WantsV2() const {
  return (purpose & kMadVersionMask) == 2 && geometry.HasSector(kMadV2Sector);
}

std::vector<int> Mad::SectorsOf(uint16_t aid) const {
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

Mad DecodeMad(const uint8_t *sector0, const uint8_t *sector16,
              const cmifare_tools::Geometry &geometry) {
  Mad mad;
  mad.geometry = geometry;
  mad.purpose = sector0[3 * 16 + 9];
  if (!mad.Present()) return mad;
  mad.v1 = DecodeMadPart(sector0 + 16, 32);
  if (mad.WantsV2() && sector16 != nullptr) {
    mad.v2 = DecodeMadPart(sector16, 48);
    mad.has_v2 = true;
  }
  return mad;
}

std::string AidName(uint16_t aid) {
  switch (aid) {
    case 0x0000:
      return "free";
    case 0x0001:
      return "defect";
    case 0x0002:
      return "reserved";
    case 0x0003:
      return "additional directory info";
    case 0x0004:
      return "card holder information";
    case 0x0005:
      return "not applicable";
    case kNdefAid:
      return "NDEF";
    default:
      return "";
  }
}

bool FindNdefMessage(const std::vector<uint8_t> &stream, std::vector<uint8_t> *message,
                     std::string *problem) {
  constexpr uint8_t kNull = 0x00, kNdef = 0x03, kTerminator = 0xFE;
  for (size_t at = 0; at < stream.size();) {
    const uint8_t type = stream[at++];
    if (type == kNull) continue;
    if (type == kTerminator) break;
    if (at >= stream.size()) break;
    size_t length = stream[at++];
    if (length == 0xFF) {
      if (at + 2 > stream.size()) break;
      length = static_cast<size_t>(stream[at]) << 8 | stream[at + 1];
      at += 2;
    }
    if (length > stream.size() - at) {
      *problem = "the TLV at byte " + std::to_string(at) + " runs past the stream's end";
      return false;
    }
    if (type == kNdef) {
      message->assign(stream.begin() + static_cast<long>(at),
                      stream.begin() + static_cast<long>(at + length));
      return true;
    }
    at += length;
  }
  *problem = "no NDEF message TLV";
  return false;
}

std::vector<uint8_t> NdefMessageTlv(const std::vector<uint8_t> &message) {
  std::vector<uint8_t> tlv;
  tlv.push_back(0x03);
  if (message.size() >= 0xFF) {
    tlv.push_back(0xFF);
    tlv.push_back(static_cast<uint8_t>(message.size() >> 8));
  }
  tlv.push_back(static_cast<uint8_t>(message.size()));
  tlv.insert(tlv.end(), message.begin(), message.end());
  tlv.push_back(0xFE);
  return tlv;
}

bool ParseNdefMessage(const std::vector<uint8_t> &message, std::vector<NdefRecord> *records,
                      std::string *problem) {
  records->clear();
  const auto fail = [problem, records](const std::string &text) {
    *problem = "record " + std::to_string(records->size() + 1) + ": " + text;
    return false;
  };
  if (message.empty()) return true;
  for (size_t at = 0; at < message.size();) {
    const uint8_t header = message[at++];
    if ((header & kMessageBegin) != 0 && !records->empty()) return fail("MB set after the first");
    if ((header & kMessageBegin) == 0 && records->empty()) return fail("MB not set on the first");
    if ((header & kChunk) != 0) return fail("chunked records are not read");
    const size_t fixed = 1 + ((header & kShort) ? 1 : 4) + ((header & kIdLength) ? 1 : 0);
    if (fixed > message.size() - at) return fail("the header runs past the message");
    const size_t type_length = message[at++];
    size_t payload_length = message[at++];
    if ((header & kShort) == 0) {
      for (int i = 0; i < 3; ++i) payload_length = payload_length << 8 | message[at++];
    }
    const size_t id_length = (header & kIdLength) ? message[at++] : 0;
    if (type_length + id_length > message.size() - at ||
        payload_length > message.size() - at - type_length - id_length) {
      return fail("the record runs past the message");
    }
    NdefRecord record;
    record.tnf = header & kTnfMask;
    record.type.assign(message.begin() + static_cast<long>(at),
                       message.begin() + static_cast<long>(at + type_length));
    at += type_length;
    record.id.assign(message.begin() + static_cast<long>(at),
                     message.begin() + static_cast<long>(at + id_length));
    at += id_length;
    record.payload.assign(message.begin() + static_cast<long>(at),
                          message.begin() + static_cast<long>(at + payload_length));
    at += payload_length;
    const bool last = (header & kMessageEnd) != 0;
    if (last && at != message.size()) return fail("bytes after the record that has ME set");
    records->push_back(record);
    if (last) return true;
  }
  *problem = "the last record does not have ME set";
  return false;
}

namespace {

// The record's header, lengths, type, ID and payload; `flags` its MB and ME.
void AppendRecord(const NdefRecord &record, uint8_t flags, std::vector<uint8_t> *bytes) {
  const bool short_record = record.payload.size() < 256;
  uint8_t header = flags | (record.tnf & kTnfMask);
  if (short_record) header |= kShort;
  if (!record.id.empty()) header |= kIdLength;
  bytes->push_back(header);
  bytes->push_back(static_cast<uint8_t>(record.type.size()));
  const uint32_t length = static_cast<uint32_t>(record.payload.size());
  for (int shift = short_record ? 0 : 24; shift >= 0; shift -= 8) {
    bytes->push_back(static_cast<uint8_t>(length >> shift));
  }
  if (!record.id.empty()) bytes->push_back(static_cast<uint8_t>(record.id.size()));
  bytes->insert(bytes->end(), record.type.begin(), record.type.end());
  bytes->insert(bytes->end(), record.id.begin(), record.id.end());
  bytes->insert(bytes->end(), record.payload.begin(), record.payload.end());
}

}  // namespace

std::vector<uint8_t> EncodeNdefMessage(const std::vector<NdefRecord> &records) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < records.size(); ++i) {
    const uint8_t flags = static_cast<uint8_t>((i == 0 ? kMessageBegin : 0) |
                                               (i + 1 == records.size() ? kMessageEnd : 0));
    AppendRecord(records[i], flags, &bytes);
  }
  return bytes;
}

NdefRecord UriRecord(const std::string &uri) {
  size_t best = 0;
  for (size_t code = 1; code < kUriPrefixCount; ++code) {
    const size_t length = strlen(kUriPrefixes[code]);
    if (uri.compare(0, length, kUriPrefixes[code]) == 0 && length > strlen(kUriPrefixes[best])) {
      best = code;
    }
  }
  NdefRecord record;
  record.tnf = kTnfWellKnown;
  record.type = "U";
  record.payload.push_back(static_cast<uint8_t>(best));
  const std::string rest = uri.substr(strlen(kUriPrefixes[best]));
  record.payload.insert(record.payload.end(), rest.begin(), rest.end());
  return record;
}

NdefRecord TextRecord(const std::string &text, const std::string &lang) {
  NdefRecord record;
  record.tnf = kTnfWellKnown;
  record.type = "T";
  record.payload.push_back(static_cast<uint8_t>(lang.size()));  // bit 7 clear: UTF-8
  record.payload.insert(record.payload.end(), lang.begin(), lang.end());
  record.payload.insert(record.payload.end(), text.begin(), text.end());
  return record;
}

NdefRecord MimeRecord(const std::string &type, const std::vector<uint8_t> &payload) {
  NdefRecord record;
  record.tnf = kTnfMime;
  record.type = type;
  record.payload = payload;
  return record;
}

bool IsLanguageCode(const std::string &lang) {
  return !lang.empty() && lang.size() <= kLanguageLengthMask &&
         std::all_of(lang.begin(), lang.end(),
                     [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

namespace {

void AppendUtf8(uint32_t code_point, std::string *text) {
  if (code_point < 0x80) {
    *text += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    *text += static_cast<char>(0xC0 | code_point >> 6);
    *text += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    *text += static_cast<char>(0xE0 | code_point >> 12);
    *text += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    *text += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    *text += static_cast<char>(0xF0 | code_point >> 18);
    *text += static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
    *text += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    *text += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// The length of the UTF-8 sequence at `at` (1 to 4), or 0 where the bytes
// there are no well-formed sequence (overlong forms and surrogates
// included).
size_t Utf8Length(const std::string &bytes, size_t at) {
  const uint8_t lead = static_cast<uint8_t>(bytes[at]);
  if (lead < 0x80) return 1;
  size_t length;
  uint8_t low = 0x80, high = 0xBF;  // the second byte's bounds
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (length > bytes.size() - at) return 0;
  for (size_t i = 1; i < length; ++i) {
    const uint8_t next = static_cast<uint8_t>(bytes[at + i]);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

// The code point of the well-formed UTF-8 sequence of `length` bytes at `at`.
uint32_t CodePoint(const std::string &bytes, size_t at, size_t length) {
  static const uint8_t kLeadBits[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t point = static_cast<uint8_t>(bytes[at]) & kLeadBits[length];
  for (size_t i = 1; i < length; ++i)
    point = point << 6 | (static_cast<uint8_t>(bytes[at + i]) & 0x3F);
  return point;
}

// Whether a terminal would obey `point` rather than show it: a control
// character, or a format character that reorders the text around it (a
// link's end shown as its start) or hides itself.
bool Obeyed(uint32_t point) {
  const bool control = point < 0x20 || (point >= 0x7F && point < 0xA0);
  const bool reordering = point == 0x061C || point == 0x200E || point == 0x200F ||
                          (point >= 0x202A && point <= 0x202E) ||
                          (point >= 0x2066 && point <= 0x2069);
  const bool invisible = point == 0x200B || point == 0x2060 || point == 0xFEFF;
  return control || reordering || invisible;
}

// `bytes` as UTF-8 with every byte of a character a terminal would obey,
// and every byte that is no part of a well-formed sequence, written as
// \xNN.
std::string Printable(const std::string &bytes) {
  std::string text;
  for (size_t at = 0; at < bytes.size();) {
    const size_t length = Utf8Length(bytes, at);
    if (length != 0 && !Obeyed(CodePoint(bytes, at, length))) {
      text.append(bytes, at, length);
      at += length;
      continue;
    }
    for (const size_t end = at + (length == 0 ? 1 : length); at < end; ++at) {
      char escape[5];
      snprintf(escape, sizeof escape, "\\x%02X", static_cast<uint8_t>(bytes[at]));
      text += escape;
    }
  }
  return text;
}

std::string Printable(std::vector<uint8_t>::const_iterator first,
                      std::vector<uint8_t>::const_iterator last) {
  return Printable(std::string(first, last));
}

// UTF-16 text, big-endian unless a byte order mark says otherwise, as
// UTF-8; a lone surrogate becomes U+FFFD. False for an odd number of bytes.
bool FromUtf16(std::vector<uint8_t>::const_iterator first,
               std::vector<uint8_t>::const_iterator last, std::string *text) {
  if ((last - first) % 2 != 0) return false;
  bool big_endian = true;
  if (last - first >= 2 &&
      ((first[0] == 0xFF && first[1] == 0xFE) || (first[0] == 0xFE && first[1] == 0xFF))) {
    big_endian = first[0] == 0xFE;
    first += 2;
  }
  std::vector<uint32_t> units;
  for (; first != last; first += 2) {
    units.push_back(big_endian ? static_cast<uint32_t>(first[0] << 8 | first[1])
                               : static_cast<uint32_t>(first[1] << 8 | first[0]));
  }
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t unit = units[i];
    const bool high = unit >= 0xD800 && unit < 0xDC00, low = unit >= 0xDC00 && unit < 0xE000;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00), text);
    } else {
      AppendUtf8(high || low ? 0xFFFD : unit, text);
    }
  }
  return true;
}

bool IsWellKnown(const NdefRecord &record, const char *type) {
  return record.tnf == kTnfWellKnown && record.type == type;
}

// A text record's payload: the status byte (bit 7: UTF-16, bits 0..5: the
// language code's length), the language code, the text.
bool DecodeText(const std::vector<uint8_t> &payload, RecordText *text) {
  if (payload.empty()) return false;
  const size_t lang = payload[0] & kLanguageLengthMask;
  if (lang > payload.size() - 1) return false;
  const auto body = payload.begin() + 1 + static_cast<long>(lang);
  const bool utf16 = (payload[0] & 0x80) != 0;
  std::string decoded;
  if (utf16 && !FromUtf16(body, payload.end(), &decoded)) return false;
  if (!utf16) decoded.assign(body, payload.end());
  text->lang = Printable(payload.begin() + 1, body);
  text->encoding = utf16 ? "UTF-16" : "UTF-8";
  text->text = Printable(decoded);
  return true;
}

// A URI record's payload: the abbreviation code, then the rest.
bool DecodeUri(const std::vector<uint8_t> &payload, std::string *uri) {
  if (payload.empty() || payload[0] >= kUriPrefixCount) return false;
  *uri = kUriPrefixes[payload[0]] + Printable(payload.begin() + 1, payload.end());
  return true;
}

// A smart poster's payload, a message of its own: its URI and its titles.
// Records nested deeper are not looked into.
bool DecodeSmartPoster(const std::vector<uint8_t> &payload, RecordContents *contents) {
  std::vector<NdefRecord> records;
  std::string problem;
  if (!ParseNdefMessage(payload, &records, &problem)) return false;
  for (const NdefRecord &record : records) {
    RecordText title;
    if (IsWellKnown(record, "U") && contents->uri.empty())
      DecodeUri(record.payload, &contents->uri);
    if (IsWellKnown(record, "T") && DecodeText(record.payload, &title)) {
      contents->titles.push_back(title);
    }
  }
  return true;
}

std::string Bytes(size_t count) {
  return count == 0 ? "empty" : std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

std::string Language(const RecordText &text) {
  return "(" + text.lang + (text.encoding == "UTF-8" ? "" : ", " + text.encoding) +
         "): " + text.text;
}

}  // namespace

bool IsUtf8(const std::string &text) {
  for (size_t at = 0, length; at < text.size(); at += length) {
    if ((length = Utf8Length(text, at)) == 0) return false;
  }
  return true;
}

RecordContents DecodeRecord(const NdefRecord &record) {
  using Kind = RecordContents::Kind;
  RecordContents contents;
  contents.type = Printable(std::string(record.type));
  if (IsWellKnown(record, "U") && DecodeUri(record.payload, &contents.uri)) {
    contents.kind = Kind::kUri;
  } else if (IsWellKnown(record, "T") && DecodeText(record.payload, &contents.text)) {
    contents.kind = Kind::kText;
  } else if (IsWellKnown(record, "Sp") && DecodeSmartPoster(record.payload, &contents)) {
    contents.kind = Kind::kSmartPoster;
  } else if (record.tnf == kTnfMime) {
    contents.kind = Kind::kMime;
  }
  return contents;
}

std::string DescribeRecord(const NdefRecord &record) {
  using Kind = RecordContents::Kind;
  const RecordContents contents = DecodeRecord(record);
  switch (contents.kind) {
    case Kind::kUri:
      return "URI " + contents.uri;
    case Kind::kText:
      return "text " + Language(contents.text);
    case Kind::kMime:
      return "MIME " + contents.type + ", " + Bytes(record.payload.size());
    case Kind::kSmartPoster: {
      std::string text =
          "smart poster: " + (contents.uri.empty() ? "no URI" : "URI " + contents.uri);
      for (const RecordText &title : contents.titles) text += ", title " + Language(title);
      return text;
    }
    case Kind::kOther:
      break;
  }
  return "type \"" + contents.type + "\" (TNF " + std::to_string(record.tnf) + "), " +
         Bytes(record.payload.size());
}

}  // namespace cmifare_cli
