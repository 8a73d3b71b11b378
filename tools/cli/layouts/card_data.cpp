#include "layouts/card_data.h"

#include <string.h>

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
constexpr uint8_t kTnfWellKnown = 1;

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

std::vector<uint8_t> EncodeNdefRecord(const NdefRecord &record) {
  const bool short_record = record.payload.size() < 256;
  uint8_t header = kMessageBegin | kMessageEnd | (record.tnf & kTnfMask);
  if (short_record) header |= kShort;
  if (!record.id.empty()) header |= kIdLength;
  std::vector<uint8_t> bytes = {header, static_cast<uint8_t>(record.type.size())};
  const uint32_t length = static_cast<uint32_t>(record.payload.size());
  if (short_record) {
    bytes.push_back(static_cast<uint8_t>(length));
  } else {
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<uint8_t>(length >> shift));
  }
  if (!record.id.empty()) bytes.push_back(static_cast<uint8_t>(record.id.size()));
  bytes.insert(bytes.end(), record.type.begin(), record.type.end());
  bytes.insert(bytes.end(), record.id.begin(), record.id.end());
  bytes.insert(bytes.end(), record.payload.begin(), record.payload.end());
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
  record.payload.push_back(static_cast<uint8_t>(lang.size() & 0x3F));
  record.payload.insert(record.payload.end(), lang.begin(), lang.end());
  record.payload.insert(record.payload.end(), text.begin(), text.end());
  return record;
}

std::string DescribeRecord(const NdefRecord &record) {
  const std::vector<uint8_t> &payload = record.payload;
  if (record.tnf == kTnfWellKnown && record.type == "U" && !payload.empty() &&
      payload[0] < kUriPrefixCount) {
    return "URI " + std::string(kUriPrefixes[payload[0]]) +
           std::string(payload.begin() + 1, payload.end());
  }
  if (record.tnf == kTnfWellKnown && record.type == "T" && !payload.empty() &&
      (payload[0] & 0x80) == 0 && 1u + (payload[0] & 0x3F) <= payload.size()) {
    const size_t lang = payload[0] & 0x3F;
    return "text (" +
           std::string(payload.begin() + 1, payload.begin() + 1 + static_cast<long>(lang)) +
           "): " + std::string(payload.begin() + 1 + static_cast<long>(lang), payload.end());
  }
  return "type \"" + record.type + "\" (TNF " + std::to_string(record.tnf) + "), payload " +
         (payload.empty() ? "empty" : cmifare_tools::ToHexDigits(payload.data(), payload.size()));
}

}  // namespace cmifare_cli
