#include "card_file.h"

#include <algorithm>

#include "formats/input_file.h"
#include "formats/output_file.h"

namespace cmifare_tools {

using cmifare_cli::CardImage;
using cmifare_cli::DumpFormat;

CardFile::CardFile(const std::string &path) : path_(path) {
  if (!cmifare_cli::FormatOfPath(path, &format_)) format_ = DumpFormat::kBin;
}

bool CardFile::Load(Card *card, bool *existed, std::string *error) {
  if (cmifare_cli::IsStandardStream(path_)) {
    *error = "--dump takes a file, which the card is saved to: not -";
    return false;
  }
  std::string contents;
  bool missing = false;  // mutate: skip (ReadInput always sets it)
  if (!cmifare_cli::ReadInput(path_, &contents, error, &missing)) return false;
  *existed = !missing;
  if (missing) {
    uid_length_ = card->uid_length;
    return true;
  }
  CardImage image;
  if (!cmifare_cli::ParseDump(contents, format_, path_, &image, error)) return false;
  // A bin file is the card's memory as it stands, whatever its trailers.
  const std::vector<int> incomplete = image.IncompleteSectors();
  if (format_ != DumpFormat::kBin && !incomplete.empty()) {
    *error = path_ + ": sector " + std::to_string(incomplete[0]) +
             " was not read whole, and a simulated card needs every byte";
    return false;
  }
  uid_length_ = image.uid.size();
  return Card::FromDump(image.bytes.data(), image.bytes.size(), uid_length_, card);
}

bool CardFile::CheckWritable(std::string *error) const {
  cmifare_cli::OutputFile trial;  // never committed: its temporary file goes
  return trial.Open(path_, error);
}

bool CardFile::Save(const Card &card, std::string *error) const {
  CardImage image(card.geometry);
  std::copy_n(card.bytes, image.bytes.size(), image.bytes.begin());
  std::fill(image.known.begin(), image.known.end(), true);
  image.uid.assign(card.bytes, card.bytes + uid_length_);
  cmifare_cli::OutputFile file;
  return file.Open(path_, error) && file.Commit(FormatDump(image, format_), error);
}

}  // namespace cmifare_tools
