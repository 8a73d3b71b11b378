// A card image and the three dump formats: raw (`bin`: blocks in order, 16
// bytes each), `eml` (one block per line, 32 hex digits) and `json` in the
// layout of the MIFARE Classic dumps of a widespread research client
// ("FileType": "mfc v2", "blocks", "SectorKeys").
#ifndef CMIFARE_TOOLS_CLI_DUMP_FILE_H
#define CMIFARE_TOOLS_CLI_DUMP_FILE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "common/mifare.h"

namespace cmifare_cli {

using cmifare_tools::Geometry;

// The keys of a trailer that was read but whose key bytes are not known:
// key A never reads back, key B only where the access bits show it.
struct UnknownKeys {
  bool a = false, b = false;
};

struct CardImage {
  Geometry geometry;
  std::vector<uint8_t> bytes;  // geometry.size() bytes
  // Whether each block was read; an unread block holds zeros.
  std::vector<bool> known;
  // Per sector: which keys of its trailer, though read, are unknown (zeros).
  std::vector<UnknownKeys> unknown_keys;
  std::vector<uint8_t> uid;

  explicit CardImage(const Geometry &geometry = Geometry())
      : geometry(geometry),
        bytes(geometry.size(), 0),
        known(geometry.blocks(), false),
        unknown_keys(geometry.sectors()) {}
  uint8_t *block(int n) { return bytes.data() + n * cmifare_tools::kBlockSize; }
  const uint8_t *block(int n) const { return bytes.data() + n * cmifare_tools::kBlockSize; }
  // Whether byte `offset` of block `n` holds what the card holds.
  bool ByteKnown(int n, int offset) const;
  // Every byte of block `n` known.
  bool Complete(int n) const;
  // The sectors with a byte that is not known.
  std::vector<int> IncompleteSectors() const;
};

// The Android MIFARE Classic app's .mct: "+Sector: N" lines, each followed
// by its blocks as in eml ("*No keys found or dead sector" for one it could
// not read), every sector of the card once, in order from 0.
enum class DumpFormat { kBin, kEml, kJson, kMct };

// "bin", "eml", "json" or "mct".
bool ParseFormat(const std::string &name, DumpFormat *format);
// By the file's extension: .bin, .mfd, .dump; .eml; .json; .mct.
bool FormatOfPath(const std::string &path, DumpFormat *format);
const char *FormatName(DumpFormat format);

// Parses a dump in `format`; false with `error` naming `name` (and the line
// where there is one). The size comes from the contents.
bool ParseDump(const std::string &contents, DumpFormat format, const std::string &name,
               CardImage *image, std::string *error);
// The dump as `format` writes it. What was not read is zeros in bin; in eml
// a dash for each unknown hex digit; in json the blocks hold zeros for it,
// unread blocks are listed under "UnreadBlocks" and unknown keys under
// "UnknownKeys" (and left out of "SectorKeys"). A bin file cannot mark
// anything, so reading one takes a sector whose trailer is all zeros (no
// card holds such access bits) as not read.
std::string FormatDump(const CardImage &image, DumpFormat format);

// Reads the dump at `path` (`-`: standard input).
bool ReadDump(const std::string &path, DumpFormat format, CardImage *image, std::string *error);

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_DUMP_FILE_H
