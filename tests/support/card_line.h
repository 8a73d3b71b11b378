// The reader's line with the port open, and the card commands called as the
// VM binds them, through the fake JNIEnv.
#ifndef CMIFARE_TESTS_CARD_LINE_H
#define CMIFARE_TESTS_CARD_LINE_H

#include <vector>

#include "support/fake_jni.h"
#include "support/peer_line.h"

inline std::vector<jbyte> Signed(const Bytes &bytes) {
  return std::vector<jbyte>(bytes.begin(), bytes.end());
}

class CardLine : public PeerLine {
 protected:
  void SetUp() override {
    PeerLine::SetUp();
    OpenPort();
  }

  jint Seek(FakeArray &out) {
    return Java_android_zarn_Cmifare_seek(jni_.env(), nullptr, out.handle());
  }
  jint Verify(jint selector1, jint selector2, FakeArray &bytes, jint n) {
    return Java_android_zarn_Cmifare_verifyMifareCard(jni_.env(), nullptr, selector1, selector2,
                                                      bytes.handle(), n);
  }
  jint Read(jint selector, FakeArray &out) {
    return Java_android_zarn_Cmifare_readMifareCard(jni_.env(), nullptr, selector, out.handle());
  }
  jint Write(jint selector, FakeArray &bytes, jint n) {
    return Java_android_zarn_Cmifare_writeMifareCard(jni_.env(), nullptr, selector, bytes.handle(),
                                                     n);
  }

  FakeJni jni_;
};

#endif  // CMIFARE_TESTS_CARD_LINE_H
