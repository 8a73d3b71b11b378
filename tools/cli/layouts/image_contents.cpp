#include "layouts/image_contents.h"

#include <algorithm>
#include <optional>

namespace cmifare_cli {

namespace {

constexpr int kMadV2Blocks = 3;  // sector 16's blocks 64 to 66

bool AllRead(const CardImage &image, int first, int count) {
  return std::all_of(image.known.begin() + first, image.known.begin() + first + count,
                     [](bool known) { return known; });
}

}  // namespace

bool MadOfImage(const CardImage &image, Mad *mad) {
  if (!image.known[3]) return false;
  const bool present = (image.block(3)[cmifare_tools::kUserByteOffset] & kMadPresent) != 0;
  if (present && !AllRead(image, 1, 2)) return false;
  const int v2 = Geometry::FirstBlock(kMadV2Sector);
  const bool v2_read = image.geometry.HasSector(kMadV2Sector) && AllRead(image, v2, kMadV2Blocks);
  *mad = DecodeMad(image.block(0), v2_read ? image.block(v2) : nullptr, image.geometry);
  return true;
}

bool NdefOfImage(const CardImage &image, const Mad &mad, std::vector<uint8_t> *message,
                 std::string *problem) {
  const std::vector<int> sectors = mad.SectorsOf(kNdefAid);
  if (sectors.empty()) {
    *problem = "the MAD names no NDEF sector";
    return false;
  }
  std::vector<uint8_t> stream;
  std::optional<int> unread;
  for (const int sector : sectors) {
    for (int n = Geometry::FirstBlock(sector); n < Geometry::TrailerOf(sector) && !unread; ++n) {
      if (image.known[n]) {
        stream.insert(stream.end(), image.block(n), image.block(n) + 16);
      } else {
        unread = n;
      }
    }
  }
  if (FindNdefMessage(stream, message, problem)) return true;
  if (unread) *problem += "; block " + std::to_string(*unread) + " not read";
  return false;
}

}  // namespace cmifare_cli
