// Arbitrary text as a recorded trace: the reader either refuses it with a
// message naming the file and line, or every exchange it returns holds a
// command, replies with bytes, and lines in order.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "common/trace.h"

namespace {

void Require(bool holds) {
  if (!holds) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace cmifare_tools;
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<TraceEntry> entries;
  std::vector<RecordedExchange> exchanges;
  std::string error;
  if (!ParseTrace(text, "fuzz.trace", &entries, &error) ||
      !GroupExchanges(entries, "fuzz.trace", &exchanges, &error)) {
    Require(error.rfind("fuzz.trace:", 0) == 0);
    return 0;
  }
  int last_line = 0;
  for (const RecordedExchange &exchange : exchanges) {
    Require(!exchange.command.empty());
    Require(exchange.line > last_line);
    Require(exchange.gap_seconds >= 0);
    for (const std::vector<uint8_t> &reply : exchange.replies) Require(!reply.empty());
    last_line = exchange.line;
  }
  return 0;
}
