// Pieces of the serial layer that the layers above use but do not export.
#ifndef CMIFARE_SERIAL_INTERNAL_H
#define CMIFARE_SERIAL_INTERNAL_H

namespace cmifare {

constexpr int kPortCount = 4;

// The device node of each port index; the one place that names them.
extern const char *const kPortNodes[kPortCount];

// One poll's pause between two reads of the port while a reply is awaited:
// returns after at most 1 ms.
void WaitForInput();

}  // namespace cmifare

#endif  // CMIFARE_SERIAL_INTERNAL_H
