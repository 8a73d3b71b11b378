// What a card image (a dump, or the blocks a command read) holds above its
// blocks: the MAD and the NDEF message it names, decoded as `mad` and
// `ndef read` decode them on the card.
#ifndef CMIFARE_TOOLS_CLI_IMAGE_CONTENTS_H
#define CMIFARE_TOOLS_CLI_IMAGE_CONTENTS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "formats/dump_file.h"
#include "layouts/card_data.h"

namespace cmifare_cli {

// The MAD of `image` (DecodeMad): v2 taken where sector 16's blocks 64 to
// 66 were read. False when the trailer of sector 0 was not read, or its
// general purpose byte says there is a MAD and blocks 1 and 2 were not.
bool MadOfImage(const CardImage &image, Mad *mad);

// The NDEF message in the data blocks of the sectors `mad` names E103, as
// far as they were read without a gap: false with the problem ("the MAD
// names no NDEF sector", or FindNdefMessage's and the first block not
// read).
bool NdefOfImage(const CardImage &image, const Mad &mad, std::vector<uint8_t> *message,
                 std::string *problem);

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_IMAGE_CONTENTS_H
