// The card file of the simulator's --dump: a dump in any format the tool
// writes, told by its extension (bin when it has none the tool knows), and
// saved in the format it was loaded from.
#ifndef CMIFARE_TOOLS_SIM_CARD_FILE_H
#define CMIFARE_TOOLS_SIM_CARD_FILE_H

#include <string>

#include "formats/dump_file.h"
#include "reader_module.h"

namespace cmifare_tools {

class CardFile {
 public:
  explicit CardFile(const std::string &path);

  // The card the file holds, if it exists (`*existed`). False with `error`
  // naming the file when it cannot be read, is no dump, or lacks a byte
  // of the card (a card has no byte that is not known).
  bool Load(Card *card, bool *existed, std::string *error) const;
  // Writes the card in the file's format; false with `error`.
  bool Save(const Card &card, std::string *error) const;

 private:
  std::string path_;
  cmifare_cli::DumpFormat format_ = cmifare_cli::DumpFormat::kBin;
};

}  // namespace cmifare_tools

#endif  // CMIFARE_TOOLS_SIM_CARD_FILE_H
