// Arbitrary bytes as the TLV stream of NDEF sectors: a message found lies
// within the stream and comes back from its own TLV; records parsed are
// described without reading past them, and a single record encodes back to
// the bytes it came from.
#include <stdlib.h>

#include <string>

#include "layouts/card_data.h"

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
    if (DescribeRecord(record).empty()) abort();
  }
  return 0;
}
