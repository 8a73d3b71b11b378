// A JNIEnv of our own with just the calls the card commands make, for what
// a real VM cannot show: elements that cannot be obtained, every Get matched
// by a Release in mode 0, and writes just outside the elements handed out.
#ifndef CMIFARE_TESTS_FAKE_JNI_H
#define CMIFARE_TESTS_FAKE_JNI_H

#include <jni.h>
#include <string.h>

#include <vector>

struct FakeArray {
  // Room for the lent copy is made here, so that handing out the elements
  // allocates nothing.
  explicit FakeArray(std::vector<jbyte> contents) : contents(std::move(contents)) {
    lent.reserve(this->contents.size() + 2 * kGuard);
  }
  explicit FakeArray(size_t length, jbyte fill = 0) : contents(length, fill) {
    lent.reserve(length + 2 * kGuard);
  }

  std::vector<jbyte> contents;
  bool refuse_elements = false;  // GetByteArrayElements fails and raises an exception
  int gets = 0;
  int releases = 0;
  int last_release_mode = -1;
  bool guard_damaged = false;

  jbyteArray handle() { return reinterpret_cast<jbyteArray>(this); }

  // The elements are handed out as a copy with guard bytes on both sides.
  static constexpr size_t kGuard = 64;
  static constexpr jbyte kGuardByte = 0x6B;
  std::vector<jbyte> lent;
};

class FakeJni {
 public:
  FakeJni() {
    memset(&table_, 0, sizeof table_);  // any other call is a null function: a crash
    table_.GetArrayLength = GetArrayLength;
    table_.GetByteArrayElements = GetByteArrayElements;
    table_.ReleaseByteArrayElements = ReleaseByteArrayElements;
    table_.ExceptionCheck = ExceptionCheck;
    table_.ExceptionClear = ExceptionClear;
    env_.functions = &table_;
    exception_pending_ = false;
  }
  JNIEnv *env() { return &env_; }
  static bool exception_pending() { return exception_pending_; }

 private:
  static FakeArray *Of(jarray array) { return reinterpret_cast<FakeArray *>(array); }

  static jsize JNICALL GetArrayLength(JNIEnv *, jarray array) {
    return static_cast<jsize>(Of(array)->contents.size());
  }

  static jbyte *JNICALL GetByteArrayElements(JNIEnv *, jbyteArray array, jboolean *is_copy) {
    FakeArray *fake = Of(array);
    if (fake->refuse_elements) {
      exception_pending_ = true;  // as a VM out of memory would
      return nullptr;
    }
    ++fake->gets;
    fake->lent.assign(fake->contents.size() + 2 * FakeArray::kGuard, FakeArray::kGuardByte);
    if (!fake->contents.empty()) {
      memcpy(fake->lent.data() + FakeArray::kGuard, fake->contents.data(), fake->contents.size());
    }
    if (is_copy != nullptr) *is_copy = JNI_TRUE;
    return fake->lent.data() + FakeArray::kGuard;
  }

  static void JNICALL ReleaseByteArrayElements(JNIEnv *, jbyteArray array, jbyte *elements,
                                               jint mode) {
    FakeArray *fake = Of(array);
    ++fake->releases;
    fake->last_release_mode = mode;
    if (elements != fake->lent.data() + FakeArray::kGuard) {
      fake->guard_damaged = true;  // not what was handed out
      return;
    }
    for (size_t i = 0; i < FakeArray::kGuard; ++i) {
      if (fake->lent[i] != FakeArray::kGuardByte ||
          fake->lent[fake->lent.size() - 1 - i] != FakeArray::kGuardByte) {
        fake->guard_damaged = true;
      }
    }
    if ((mode == 0 || mode == JNI_COMMIT) && !fake->contents.empty()) {
      memcpy(fake->contents.data(), elements, fake->contents.size());
    }
  }

  static jboolean JNICALL ExceptionCheck(JNIEnv *) {
    return exception_pending_ ? JNI_TRUE : JNI_FALSE;
  }
  static void JNICALL ExceptionClear(JNIEnv *) { exception_pending_ = false; }

  JNINativeInterface_ table_;
  JNIEnv env_;
  // One per thread, like a VM's pending exception.
  static inline thread_local bool exception_pending_ = false;
};

// The card commands' native methods, as the VM binds them.
extern "C" {
jint Java_android_zarn_Cmifare_open(JNIEnv *, jobject);
jint Java_android_zarn_Cmifare_close(JNIEnv *, jobject);
jint Java_android_zarn_Cmifare_seek(JNIEnv *, jobject, jbyteArray);
jint Java_android_zarn_Cmifare_verifyMifareCard(JNIEnv *, jobject, jint, jint, jbyteArray, jint);
jint Java_android_zarn_Cmifare_readMifareCard(JNIEnv *, jobject, jint, jbyteArray);
jint Java_android_zarn_Cmifare_writeMifareCard(JNIEnv *, jobject, jint, jbyteArray, jint);
}

#endif  // CMIFARE_TESTS_FAKE_JNI_H
