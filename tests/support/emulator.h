// Cross builds run their tests under qemu's user-mode emulator, whose
// termios translation (version 7.2) passes neither the input speed field
// (CIBAUD) nor speed codes above B460800 to the kernel: tcsetattr succeeds
// and they read back as 0. Checks of those read-backs skip themselves under
// the emulator, saying so, and run natively.
#ifndef CMIFARE_TESTS_EMULATOR_H
#define CMIFARE_TESTS_EMULATOR_H

#include <termios.h>

#ifdef CMIFARE_TEST_UNDER_EMULATOR
constexpr bool kUnderEmulator = true;
#else
constexpr bool kUnderEmulator = false;
#endif

constexpr char kEmulatorTermiosLimit[] =
    "qemu-user does not pass CIBAUD or speed codes above B460800 to the kernel";

// Whether the line's speed code `code` reads back as set.
inline bool SpeedReadsBack(speed_t code) {
  return !kUnderEmulator || code <= B460800;
}

#endif  // CMIFARE_TESTS_EMULATOR_H
