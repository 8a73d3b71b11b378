// A command frame as the reader module takes it, built here from the frame
// layout rather than by the code under test.
#ifndef CMIFARE_TESTS_COMMAND_FRAME_H
#define CMIFARE_TESTS_COMMAND_FRAME_H

#include <stdint.h>

#include <vector>

// Start byte, length, module 5, 00, FF, the command, its payload, then the
// plain sum of them all.
inline std::vector<uint8_t> CommandFrame(uint8_t command, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> frame = {0x1E, 0x00,   static_cast<uint8_t>(payload.size() + 8), 0x05, 0x00,
                                0xFF, command};
  frame.insert(frame.end(), payload.begin(), payload.end());
  unsigned sum = 0;
  for (uint8_t byte : frame) sum += byte;
  frame.push_back(static_cast<uint8_t>(sum));
  return frame;
}

#endif  // CMIFARE_TESTS_COMMAND_FRAME_H
