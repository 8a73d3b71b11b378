#include "cmifare.h"

#include "jni/shared_session.h"

namespace {

jint ToJavaResult(int serial_result) {
  return serial_result == 1 ? 0 : -1;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_android_zarn_Cmifare_open(JNIEnv *, jobject) {
  cmifare::SharedSession().ForgetCard();  // another port, perhaps another card
  return ToJavaResult(Api_OpenSerial(cmifare::kReaderPort, cmifare::kReaderRate));
}

JNIEXPORT jint JNICALL Java_android_zarn_Cmifare_close(JNIEnv *, jobject) {
  cmifare::SharedSession().ForgetCard();
  return ToJavaResult(Api_CloseSerial());
}

}  // extern "C"
