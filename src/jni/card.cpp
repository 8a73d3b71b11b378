// The card commands of android.zarn.Cmifare: each borrows the Java array for
// the call and hands the rest to the card layer.
#include "cmifare.h"

#include "card/card.h"
#include "jni/array_elements.h"
#include "jni/shared_session.h"

namespace {

using cmifare::ByteArrayElements;

unsigned char *Bytes(const ByteArrayElements &elements) {
  return reinterpret_cast<unsigned char *>(elements.data());
}

// The reader class's session shares the module: whatever this command does
// to the card's selection, the session can no longer know it.
void UnsettleSession() {
  cmifare::SharedSession().ForgetSelection();
}

unsigned char LowByte(jint value) {
  return static_cast<unsigned char>(value & 0xFF);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_android_zarn_Cmifare_seek(JNIEnv *env, jobject, jbyteArray out) {
  UnsettleSession();
  ByteArrayElements elements(env, out);
  if (!elements.obtained()) return cmifare::card::kFailure;
  return cmifare::card::Seek(Bytes(elements), elements.length(), nullptr);
}

JNIEXPORT jint JNICALL Java_android_zarn_Cmifare_verifyMifareCard(JNIEnv *env, jobject,
                                                                  jint selector1, jint selector2,
                                                                  jbyteArray bytes, jint n) {
  UnsettleSession();
  ByteArrayElements elements(env, bytes);
  if (!elements.obtained()) return cmifare::card::kFailure;
  return cmifare::card::Verify(LowByte(selector1), LowByte(selector2), Bytes(elements), n,
                               elements.length());
}

JNIEXPORT jint JNICALL Java_android_zarn_Cmifare_readMifareCard(JNIEnv *env, jobject, jint selector,
                                                                jbyteArray out) {
  UnsettleSession();
  ByteArrayElements elements(env, out);
  if (!elements.obtained()) return cmifare::card::kFailure;
  return cmifare::card::Read(LowByte(selector), Bytes(elements), elements.length());
}

JNIEXPORT jint JNICALL Java_android_zarn_Cmifare_writeMifareCard(JNIEnv *env, jobject,
                                                                 jint selector, jbyteArray bytes,
                                                                 jint n) {
  UnsettleSession();
  ByteArrayElements elements(env, bytes);
  if (!elements.obtained()) return cmifare::card::kFailure;
  return cmifare::card::Write(LowByte(selector), Bytes(elements), n, elements.length());
}

}  // extern "C"
