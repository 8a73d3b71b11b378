// The one card session of the process, behind the reader class's natives.
// The Cmifare natives drive the same module and so make its selection
// unknown to it.
#ifndef CMIFARE_JNI_SHARED_SESSION_H
#define CMIFARE_JNI_SHARED_SESSION_H

#include "session/session.h"

namespace cmifare {

// The reader module is always wired to the third UART, at 3.5 Mbit/s.
constexpr int kReaderPort = 2;
constexpr int kReaderRate = 3500000;

session::Session &SharedSession();

}  // namespace cmifare

#endif  // CMIFARE_JNI_SHARED_SESSION_H
