#include <unistd.h>

#include "serial/serial_internal.h"

namespace cmifare {

void WaitForInput() { usleep(1000); }

}  // namespace cmifare
