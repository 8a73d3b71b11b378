// The card file of the simulator's --dump: a dump in any format the tool
// writes, told by its extension (bin when it has none the tool knows), and
// saved in the format it was loaded from.
#ifndef CMIFARE_TOOLS_SIM_CARD_FILE_H
#define CMIFARE_TOOLS_SIM_CARD_FILE_H

#include <stddef.h>

#include <string>

#include "formats/dump_file.h"
#include "reader_module.h"

namespace cmifare_tools {

class CardFile {
 public:
  explicit CardFile(const std::string &path);

  // The card the file holds, with the UID it records (json) or block 0's
  // layout shows, if it exists (`*existed`); else `*card` is left as it
  // is, the card the file will hold. False with `error` naming the file
  // when it cannot be read, is no dump, or lacks a byte of the card (a
  // card has no byte that is not known).
  bool Load(Card *card, bool *existed, std::string *error);
  // Whether the card could be saved: false with `error` naming the file
  // when its folder or the file cannot be written, so that a card is never
  // served whose writes would be lost.
  bool CheckWritable(std::string *error) const;
  // Writes the card in the file's format, whole or not at all: through a
  // temporary file beside it, renamed over it. Block 0 is read with the
  // UID length the file had (a UID the seek answers with --uid is no
  // change to the card). False with `error`.
  bool Save(const Card &card, std::string *error) const;

 private:
  std::string path_;
  cmifare_cli::DumpFormat format_ = cmifare_cli::DumpFormat::kBin;
  size_t uid_length_ = 4;
};

}  // namespace cmifare_tools

#endif  // CMIFARE_TOOLS_SIM_CARD_FILE_H
