#include <poll.h>
#include <unistd.h>

#include "cmifare.h"
#include "serial/serial_internal.h"

namespace cmifare {

namespace {

constexpr int kPauseMs = 1;

}  // namespace

void InputWait::After(int bytes_read) {
  if (woke_for_input_ && bytes_read == 0) readiness_unreliable_ = true;
  woke_for_input_ = false;
  if (FD_COM == -1 || readiness_unreliable_) {
    usleep(kPauseMs * 1000);
    return;
  }
  // A signal that cuts the pause short counts as the pause.
  pollfd port = {FD_COM, POLLIN, 0};
  woke_for_input_ = poll(&port, 1, kPauseMs) > 0;
}

}  // namespace cmifare
