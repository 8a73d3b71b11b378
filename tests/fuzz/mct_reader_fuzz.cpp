// Arbitrary text as a .mct dump.
#include "dump_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return CheckDumpReader(data, size, cmifare_cli::DumpFormat::kMct);
}
