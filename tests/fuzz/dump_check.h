// What any dump the reader accepts must satisfy: a card's size, a flag per
// block, and the same card again, unknown keys included, after writing it
// out and reading it back.
#ifndef CMIFARE_TESTS_FUZZ_DUMP_CHECK_H
#define CMIFARE_TESTS_FUZZ_DUMP_CHECK_H

#include <stdlib.h>

#include <string>

#include "formats/dump_file.h"

inline void RequireDump(bool holds) {
  if (!holds) abort();
}

inline int CheckDumpReader(const uint8_t *data, size_t size, cmifare_cli::DumpFormat format) {
  using namespace cmifare_cli;
  const std::string contents(reinterpret_cast<const char *>(data), size);
  CardImage image;
  std::string error;
  if (!ParseDump(contents, format, "fuzz.dump", &image, &error)) {
    RequireDump(error.rfind("fuzz.dump:", 0) == 0);
    return 0;
  }
  const int blocks = image.geometry.blocks();
  RequireDump(blocks == 20 || blocks == 64 || blocks == 128 || blocks == 256);
  RequireDump(image.bytes.size() == static_cast<size_t>(blocks) * 16);
  RequireDump(image.known.size() == static_cast<size_t>(blocks));
  CardImage again;
  RequireDump(ParseDump(FormatDump(image, format), format, "again", &again, &error));
  RequireDump(again.bytes == image.bytes && again.known == image.known);
  for (int sector = 0; sector < image.geometry.sectors(); ++sector) {
    const UnknownKeys &before = image.unknown_keys[sector], &after = again.unknown_keys[sector];
    RequireDump(format == DumpFormat::kBin || (before.a == after.a && before.b == after.b));
  }
  return 0;
}

#endif  // CMIFARE_TESTS_FUZZ_DUMP_CHECK_H
