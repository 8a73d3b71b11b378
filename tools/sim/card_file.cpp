#include "card_file.h"

#include <algorithm>

#include "formats/input_file.h"
#include "formats/output_file.h"
#include "simulator.h"

namespace cmifare_tools {

using cmifare_cli::CardImage;
using cmifare_cli::DumpFormat;

CardFile::CardFile(const std::string &path) : path_(path) {
  if (!cmifare_cli::FormatOfPath(path, &format_)) format_ = DumpFormat::kBin;
}

bool CardFile::Load(Card *card, bool *existed, std::string *error) const {
  if (cmifare_cli::IsStandardStream(path_)) {
    *error = "--dump takes a file, which the card is saved to: not -";
    return false;
  }
  // A bin file is the card's memory as it stands, whatever its trailers.
  if (format_ == DumpFormat::kBin) return LoadCard(path_, card, existed, error);
  std::string contents;
  bool missing = false;
  if (!cmifare_cli::ReadInput(path_, &contents, error, &missing)) return false;
  *existed = !missing;
  CardImage image;
  if (missing || !cmifare_cli::ParseDump(contents, format_, path_, &image, error)) return missing;
  const std::vector<int> incomplete = image.IncompleteSectors();
  if (!incomplete.empty()) {
    *error = path_ + ": sector " + std::to_string(incomplete[0]) +
             " was not read whole, and a simulated card needs every byte";
    return false;
  }
  return Card::FromDump(image.bytes.data(), image.bytes.size(), card);
}

bool CardFile::Save(const Card &card, std::string *error) const {
  if (format_ == DumpFormat::kBin) return SaveCard(path_, card, error);
  CardImage image(card.geometry);
  std::copy_n(card.bytes, image.bytes.size(), image.bytes.begin());
  std::fill(image.known.begin(), image.known.end(), true);
  image.uid.assign(card.uid, card.uid + card.uid_length);
  cmifare_cli::OutputFile file;
  return file.Open(path_, error) && file.Commit(FormatDump(image, format_), error);
}

}  // namespace cmifare_tools
