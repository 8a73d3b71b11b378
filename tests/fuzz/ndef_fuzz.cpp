// Arbitrary bytes as the TLV stream of NDEF sectors: a message found lies
// within the stream and comes back from its own TLV; records parsed are
// described without reading past them, the descriptions printable (UTF-8
// that JSON takes, no control character), and the records encode into a
// message that parses back into the same records.
#include <stdlib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "layouts/card_data.h"

namespace {

bool Printable(const std::string &text) {
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  try {
    return !nlohmann::json(text).dump().empty();
  } catch (const nlohmann::json::exception &) {
    return false;  // no UTF-8
  }
}

bool Same(const cmifare_cli::NdefRecord &a, const cmifare_cli::NdefRecord &b) {
  return a.tnf == b.tnf && a.type == b.type && a.id == b.id && a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace cmifare_cli;
  const std::vector<uint8_t> stream(data, data + size);
  std::vector<uint8_t> message;
  std::string problem;
  if (!FindNdefMessage(stream, &message, &problem)) {
    if (problem.empty()) abort();
    return 0;
  }
  if (message.size() > size) abort();
  std::vector<uint8_t> again;
  if (message.size() <= 0xFFFF &&
      (!FindNdefMessage(NdefMessageTlv(message), &again, &problem) || again != message)) {
    abort();
  }
  std::vector<NdefRecord> records;
  if (!ParseNdefMessage(message, &records, &problem)) return 0;
  for (const NdefRecord &record : records) {
    if (!Printable(DescribeRecord(record))) abort();
  }
  std::vector<NdefRecord> reparsed;
  if (!ParseNdefMessage(EncodeNdefMessage(records), &reparsed, &problem) ||
      reparsed.size() != records.size()) {
    abort();
  }
  for (size_t i = 0; i < records.size(); ++i) {
    if (!Same(records[i], reparsed[i])) abort();
  }
  return 0;
}
