#include "cmifare.h"

#include <stdint.h>
#include <string.h>

#include "jni/array_elements.h"

namespace {

// True when the JNI call just made failed: it raised an exception, which is
// cleared so that no further JNI call runs with one pending, or it returned
// NULL.
bool Failed(JNIEnv *env, const void *result) {
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return true;
  }
  return result == nullptr;
}

// An exception the caller left pending is the caller's to handle: no JNI call
// but exception calls may run until it is, so such a call does nothing.
bool Usable(JNIEnv *env) {
  return env != nullptr && !env->ExceptionCheck();
}

}  // namespace

int jstring2pchar(JNIEnv *env, jstring s, const char *charset, char *out) {
  if (!Usable(env) || s == nullptr || charset == nullptr || out == nullptr) return -1;
  jclass string_class = env->FindClass("java/lang/String");
  if (Failed(env, string_class)) return -1;
  jstring charset_name = env->NewStringUTF(charset);
  if (Failed(env, charset_name)) return -1;
  jmethodID get_bytes = env->GetMethodID(string_class, "getBytes", "(Ljava/lang/String;)[B");
  if (Failed(env, get_bytes)) return -1;
  auto encoded = static_cast<jbyteArray>(env->CallObjectMethod(s, get_bytes, charset_name));
  if (Failed(env, encoded)) return -1;

  cmifare::ByteArrayElements bytes(env, encoded);
  if (!bytes.obtained()) return -1;
  if (bytes.length() > 0) memcpy(out, bytes.data(), bytes.length());
  return bytes.length();
}

jstring pchar2jstring(JNIEnv *env, const char *text, const char *charset) {
  if (!Usable(env) || text == nullptr || charset == nullptr) return nullptr;
  jstring charset_name = env->NewStringUTF(charset);
  if (Failed(env, charset_name)) return nullptr;
  jclass string_class = env->FindClass("java/lang/String");
  if (Failed(env, string_class)) return nullptr;
  jmethodID construct = env->GetMethodID(string_class, "<init>", "([BLjava/lang/String;)V");
  if (Failed(env, construct)) return nullptr;

  const size_t length = strlen(text);
  if (length > INT32_MAX) return nullptr;  // a Java array holds no more
  jbyteArray bytes = env->NewByteArray(static_cast<jsize>(length));
  if (Failed(env, bytes)) return nullptr;
  env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(length),
                          reinterpret_cast<const jbyte *>(text));
  if (Failed(env, bytes)) return nullptr;
  jobject decoded = env->NewObject(string_class, construct, bytes, charset_name);
  if (Failed(env, decoded)) return nullptr;
  return static_cast<jstring>(decoded);
}
