// Scoped access to the elements of a Java byte array.
#ifndef CMIFARE_ARRAY_ELEMENTS_H
#define CMIFARE_ARRAY_ELEMENTS_H

#include <jni.h>

namespace cmifare {

// Obtains the elements of `array` and hands them back (mode 0: copy back and
// free) when it goes out of scope, on whatever path the caller returns by.
// A Release never follows a Get that returned NULL; the exception such a Get
// raises is cleared, so that the call returns to Java with none pending.
class ByteArrayElements {
 public:
  ByteArrayElements(JNIEnv *env, jbyteArray array) : env_(env), array_(array) {
    if (array_ == nullptr) return;
    length_ = env_->GetArrayLength(array_);
    elements_ = env_->GetByteArrayElements(array_, nullptr);
    if (elements_ == nullptr) {
      length_ = 0;
      if (env_->ExceptionCheck()) env_->ExceptionClear();
    }
  }
  ~ByteArrayElements() {
    if (elements_ != nullptr) env_->ReleaseByteArrayElements(array_, elements_, 0);
  }
  ByteArrayElements(const ByteArrayElements &) = delete;
  ByteArrayElements &operator=(const ByteArrayElements &) = delete;

  bool obtained() const { return elements_ != nullptr; }
  jbyte *data() const { return elements_; }
  jsize length() const { return length_; }

 private:
  JNIEnv *env_;
  jbyteArray array_;
  jbyte *elements_ = nullptr;
  jsize length_ = 0;
};

}  // namespace cmifare

#endif  // CMIFARE_ARRAY_ELEMENTS_H
