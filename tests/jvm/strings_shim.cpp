// Test-only native methods of cmifaretest.Strings, around the library's
// string conversion functions.
#include <string.h>

#include "cmifare.h"

namespace {

constexpr int kOutSize = 4096;

// A charset name in modified UTF-8, or NULL for null.
class CharsetName {
 public:
  CharsetName(JNIEnv *env, jstring name) : env_(env), name_(name) {
    if (name_ != nullptr) chars_ = env_->GetStringUTFChars(name_, nullptr);
  }
  ~CharsetName() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(name_, chars_);
  }
  const char *get() const { return chars_; }

 private:
  JNIEnv *env_;
  jstring name_;
  const char *chars_ = nullptr;
};

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_cmifaretest_Strings_encode(JNIEnv *env, jclass, jstring s,
                                                       jstring charset, jbyteArray out) {
  char buffer[kOutSize];
  memset(buffer, 0x5A, sizeof buffer);
  int result;
  {
    CharsetName name(env, charset);
    result = jstring2pchar(env, s, name.get(), buffer);
  }
  const jsize copied = env->GetArrayLength(out);
  env->SetByteArrayRegion(out, 0, copied < kOutSize ? copied : kOutSize,
                          reinterpret_cast<const jbyte *>(buffer));
  return result;
}

JNIEXPORT jint JNICALL Java_cmifaretest_Strings_encodeWithExceptionPending(JNIEnv *env, jclass,
                                                                           jstring s,
                                                                           jstring charset) {
  char buffer[kOutSize];
  CharsetName name(env, charset);
  env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), "pending");
  return jstring2pchar(env, s, name.get(), buffer);
}

JNIEXPORT jstring JNICALL Java_cmifaretest_Strings_decode(JNIEnv *env, jclass, jbyteArray text,
                                                          jstring charset) {
  char buffer[kOutSize] = {};
  if (text != nullptr) {
    const jsize length = env->GetArrayLength(text);
    if (length >= kOutSize) return nullptr;
    env->GetByteArrayRegion(text, 0, length, reinterpret_cast<jbyte *>(buffer));
  }
  CharsetName name(env, charset);
  return pchar2jstring(env, text != nullptr ? buffer : nullptr, name.get());
}

}  // extern "C"
