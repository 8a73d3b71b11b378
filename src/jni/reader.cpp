// The natives of android.zarn.MifareClassicReader over the card session.
// Each returns the session's outcome in its low 8 bits and what goes with
// it above them: the UID's length after a seek, the result byte after a
// refusal, and after a write which key opened a sector whose trailer
// write lost its reply. The class turns them into its exceptions; no
// native throws, and none leaves an exception pending.
#include <jni.h>

#include "jni/shared_session.h"

namespace cmifare {

namespace {

using session::Session;

// Constant-initialised: nothing runs at load.
Session reader_session;

constexpr int kHealthCounts = 6;

jint Packed(Outcome outcome, int detail) {
  return static_cast<jint>(outcome) | (detail & 0xFFFF) << 8;
}

jint RefusalPacked(Outcome outcome) {
  const int result = reader_session.last_result();
  return Packed(outcome, result < 0 ? 0xFF : result);
}

// Copies `length` bytes of `array` into `bytes`; false, with nothing
// pending, unless the array holds exactly that many.
bool TakeBytes(JNIEnv *env, jbyteArray array, unsigned char *bytes, int length) {
  if (array == nullptr || env->GetArrayLength(array) != length) return false;
  env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte *>(bytes));
  return true;
}

bool GiveBytes(JNIEnv *env, jbyteArray array, const unsigned char *bytes, int length) {
  if (array == nullptr || env->GetArrayLength(array) < length) return false;
  env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte *>(bytes));
  return true;
}

// A refused argument: the class checks every argument first, so this
// happens only to callers of the natives themselves.
constexpr jint kBadArgument = static_cast<jint>(Outcome::kNotSent);

bool InSector(int value, int limit) {
  return value >= 0 && value < limit;
}

}  // namespace

session::Session &SharedSession() {
  return reader_session;
}

}  // namespace cmifare

using cmifare::Outcome;
using cmifare::reader_session;
namespace session = cmifare::session;

extern "C" {

JNIEXPORT jint JNICALL Java_android_zarn_MifareClassicReader_nativeSeek(JNIEnv *env, jclass,
                                                                        jbyteArray uid) {
  unsigned char received[session::kMaxUid];
  int length = 0;
  const Outcome outcome = reader_session.Seek(received, &length);
  if (outcome != Outcome::kOk) return cmifare::RefusalPacked(outcome);
  if (!cmifare::GiveBytes(env, uid, received, length)) return cmifare::kBadArgument;
  return cmifare::Packed(outcome, length);
}

JNIEXPORT jint JNICALL Java_android_zarn_MifareClassicReader_nativeAuthenticate(JNIEnv *env, jclass,
                                                                                jint sector,
                                                                                jboolean key_b,
                                                                                jbyteArray key) {
  unsigned char bytes[session::kKeySize];
  if (!cmifare::InSector(sector, session::kMaxSectors) ||
      !cmifare::TakeBytes(env, key, bytes, sizeof bytes)) {
    return cmifare::kBadArgument;
  }
  return cmifare::RefusalPacked(reader_session.Authenticate(sector, key_b == JNI_TRUE, bytes));
}

JNIEXPORT jint JNICALL Java_android_zarn_MifareClassicReader_nativeRead(JNIEnv *env, jclass,
                                                                        jint block,
                                                                        jbyteArray out) {
  unsigned char data[session::kBlockSize];
  if (!cmifare::InSector(block, session::kMaxBlocks) || out == nullptr ||
      env->GetArrayLength(out) != session::kBlockSize) {
    return cmifare::kBadArgument;
  }
  const Outcome outcome = reader_session.Read(block, data);
  if (outcome != Outcome::kOk) return cmifare::RefusalPacked(outcome);
  cmifare::GiveBytes(env, out, data, sizeof data);
  return cmifare::Packed(outcome, 0);
}

JNIEXPORT jint JNICALL Java_android_zarn_MifareClassicReader_nativeWrite(JNIEnv *env, jclass,
                                                                         jint block,
                                                                         jbyteArray data) {
  unsigned char bytes[session::kBlockSize];
  if (!cmifare::InSector(block, session::kMaxBlocks) ||
      !cmifare::TakeBytes(env, data, bytes, sizeof bytes)) {
    return cmifare::kBadArgument;
  }
  const Outcome outcome = reader_session.Write(block, bytes);
  const int trailer_key = static_cast<int>(reader_session.trailer_key());
  const int result = reader_session.last_result();
  const int refusal = outcome == Outcome::kOk || result < 0 ? 0xFF : result;
  return cmifare::Packed(outcome, refusal | trailer_key << 8);
}

// Fills `counts` with the time-outs, corrupt, foreign, other-status and
// ambiguous replies and the retries; false when it has room for fewer.
JNIEXPORT jboolean JNICALL Java_android_zarn_MifareClassicReader_nativeHealth(JNIEnv *env, jclass,
                                                                              jintArray counts) {
  if (counts == nullptr || env->GetArrayLength(counts) < cmifare::kHealthCounts) return JNI_FALSE;
  const session::LineHealth &health = reader_session.health();
  const jint values[cmifare::kHealthCounts] = {health.timeouts,  health.corrupt,
                                               health.foreign,   health.other_status,
                                               health.ambiguous, health.retries};
  env->SetIntArrayRegion(counts, 0, cmifare::kHealthCounts, values);
  return JNI_TRUE;
}

}  // extern "C"
