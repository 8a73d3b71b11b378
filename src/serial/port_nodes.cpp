#include "serial/serial_internal.h"

// The shipped build names the platform's UART nodes; a test build may point
// the same four names elsewhere at build time, never at run time.
#ifndef CMIFARE_TTY_PREFIX
#define CMIFARE_TTY_PREFIX "/dev/ttyMT"
#endif

namespace cmifare {

const char *const kPortNodes[kPortCount] = {
    CMIFARE_TTY_PREFIX "0",
    CMIFARE_TTY_PREFIX "1",
    CMIFARE_TTY_PREFIX "2",
    CMIFARE_TTY_PREFIX "3",
};

}  // namespace cmifare
