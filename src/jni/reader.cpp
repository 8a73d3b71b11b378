// The natives of android.zarn.MifareClassicReader over the card session.
// Each returns the session's outcome in its low 8 bits and what goes with
// it above them: the UID's length after a seek, after a read 1 when key B
// holds the block's sector, and after a write which key opened a sector
// whose trailer write lost its reply. The class turns
// them into its exceptions; no native throws, and none leaves an exception
// pending. The session refuses a sector or block outside every card, as an
// array of the wrong size is refused here: with kNotSent.
#include <jni.h>

#include "jni/shared_session.h"

namespace cmifare {

namespace {

using session::Session;

// Constant-initialised: nothing runs at load.
Session reader_session;

constexpr int kHealthCounts = 6;

jint Packed(Outcome outcome, int detail = 0) {
  return static_cast<jint>(outcome) | (detail & 0xFF) << 8;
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

}  // namespace

session::Session &SharedSession() {
  return reader_session;
}

}  // namespace cmifare

using cmifare::Outcome;
using cmifare::reader_session;
namespace session = cmifare::session;

extern "C" {

// Opens the reader's port, as Cmifare.open does but printing nothing, and
// lets nativeCancel cut the session's calls short: 0, or -1 with the port
// closed.
JNIEXPORT jint JNICALL Java_android_zarn_MifareClassicReader_nativeOpen(JNIEnv *, jclass) {
  const cmifare::OpenResult opened =
      reader_session.Open(cmifare::kPortNodes[cmifare::kReaderPort], cmifare::kReaderRate);
  if (opened == cmifare::OpenResult::kOpened && reader_session.AllowCancel()) return 0;
  reader_session.Close();
  return -1;
}

JNIEXPORT void JNICALL Java_android_zarn_MifareClassicReader_nativeClose(JNIEnv *, jclass) {
  reader_session.Close();
}

// From any thread: with true, the call under way ends within moments with
// kCancelled, and so does every call after it until this is called with
// false.
JNIEXPORT void JNICALL Java_android_zarn_MifareClassicReader_nativeCancel(JNIEnv *, jclass,
                                                                          jboolean cancelled) {
  reader_session.Cancel(cancelled == JNI_TRUE);
}

JNIEXPORT jint JNICALL Java_android_zarn_MifareClassicReader_nativeSeek(JNIEnv *env, jclass,
                                                                        jbyteArray uid) {
  unsigned char received[session::kMaxUid];
  int length = 0;
  const Outcome outcome = reader_session.Seek(received, &length);
  if (outcome != Outcome::kOk) return cmifare::Packed(outcome);
  if (!cmifare::GiveBytes(env, uid, received, length)) return cmifare::kBadArgument;
  return cmifare::Packed(outcome, length);
}

JNIEXPORT jint JNICALL Java_android_zarn_MifareClassicReader_nativeAuthenticate(JNIEnv *env, jclass,
                                                                                jint sector,
                                                                                jboolean key_b,
                                                                                jbyteArray key) {
  unsigned char bytes[session::kKeySize];
  if (!cmifare::TakeBytes(env, key, bytes, sizeof bytes)) return cmifare::kBadArgument;
  return cmifare::Packed(reader_session.Authenticate(sector, key_b == JNI_TRUE, bytes));
}

JNIEXPORT jint JNICALL Java_android_zarn_MifareClassicReader_nativeRead(JNIEnv *env, jclass,
                                                                        jint block,
                                                                        jbyteArray out) {
  unsigned char data[session::kBlockSize];
  if (out == nullptr || env->GetArrayLength(out) != session::kBlockSize) {
    return cmifare::kBadArgument;
  }
  const Outcome outcome = reader_session.Read(block, data);
  if (outcome == Outcome::kOk) cmifare::GiveBytes(env, out, data, sizeof data);
  return cmifare::Packed(outcome, reader_session.Holds(session::SectorOf(block), true) ? 1 : 0);
}

JNIEXPORT jint JNICALL Java_android_zarn_MifareClassicReader_nativeWrite(JNIEnv *env, jclass,
                                                                         jint block,
                                                                         jbyteArray data) {
  unsigned char bytes[session::kBlockSize];
  if (!cmifare::TakeBytes(env, data, bytes, sizeof bytes)) return cmifare::kBadArgument;
  const Outcome outcome = reader_session.Write(block, bytes);
  return cmifare::Packed(outcome, static_cast<int>(reader_session.trailer_key()));
}

// How long each exchange waits for its reply, 50 to 5000 ms (false, and
// nothing changed, outside); a call takes at most about six times that.
JNIEXPORT jboolean JNICALL Java_android_zarn_MifareClassicReader_nativeSetTimeout(JNIEnv *, jclass,
                                                                                  jint ms) {
  return reader_session.SetReplyWindowMs(ms) ? JNI_TRUE : JNI_FALSE;
}

// Proves the answers since the line last showed itself in step: the
// session's outcome.
JNIEXPORT jint JNICALL Java_android_zarn_MifareClassicReader_nativeConfirm(JNIEnv *, jclass) {
  return cmifare::Packed(reader_session.Confirm());
}

// The next revision: its block, with 0x100 when the card refuses the block
// now, and its data in `data`; -1 when there is none, or `data` is not a
// block's size.
JNIEXPORT jint JNICALL Java_android_zarn_MifareClassicReader_nativeRevision(JNIEnv *env, jclass,
                                                                            jbyteArray data) {
  if (data == nullptr || env->GetArrayLength(data) != session::kBlockSize) return -1;
  session::Session::Revision revision;
  if (!reader_session.TakeRevision(&revision)) return -1;
  cmifare::GiveBytes(env, data, revision.data, session::kBlockSize);
  return revision.block | (revision.refused ? 0x100 : 0);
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
