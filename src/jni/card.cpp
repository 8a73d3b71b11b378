#include "cmifare.h"

#include <string.h>

#include "jni/array_elements.h"
#include "protocol/protocol_internal.h"

namespace {

using cmifare::ByteArrayElements;
namespace frame = cmifare::frame;

constexpr int kCardModule = 5;
constexpr int kReplyPolls = 1000;  // about one second of 1 ms waits
constexpr int kPayloadRoom = 1024;

constexpr unsigned char kSeek = 0x30;
constexpr unsigned char kVerify = 0x34;
constexpr unsigned char kRead = 0x35;
constexpr unsigned char kWrite = 0x36;

constexpr jint kSuccess = 0;
constexpr jint kFailure = -1;
constexpr jint kNoReply = -2;
constexpr jint kMatched = 1;  // Exchange only: MsgBuf holds the command's reply

// Sends one command frame and waits for the first complete reply frame.
// Returns kMatched when that frame belongs to the command, kFailure when the
// command was not sent or the frame belongs to something else, kNoReply when
// no frame completed in the reply window. Input already waiting in the port
// (a late reply to an earlier command) is decoded like any other.
jint Exchange(unsigned char command, const unsigned char *payload, int length) {
  ClearPacket();
  if (SentPacket(kCardModule, command, payload, length) < 1) return kFailure;
  if (!cmifare::AwaitFrame(kReplyPolls)) return kNoReply;
  if (MsgBuf[frame::kStatus] != frame::kSuccess) return kFailure;
  if (MsgBuf[frame::kCommand] != command) return kFailure;
  if (MsgBuf[frame::kModule] != kCardModule) return kFailure;
  return kMatched;
}

// A reply of 8 bytes has no result byte: offset 7 is its checksum.
bool ReplyHasResult() {
  return MsgLen > frame::kResult + 1;
}

bool ReplySucceeded() {
  return ReplyHasResult() && MsgBuf[frame::kResult] == frame::kSuccess;
}

int ReplyPayloadLength() {
  return MsgLen - frame::kReplyPayload - 1;
}

// Copies the reply payload to the start of `out`; refuses, copying nothing,
// when it does not fit.
bool CopyReplyPayload(const ByteArrayElements &out) {
  const int length = ReplyPayloadLength();
  if (length < 0 || length > out.length()) return false;
  memcpy(out.data(), MsgBuf + frame::kReplyPayload, length);
  return true;
}

// verify and write: the selectors, then the first `n` bytes of the array,
// within the room the payload buffer leaves after the selectors.
jint SendSelectorsAndBytes(unsigned char command, const unsigned char *selectors,
                           int selector_count, const ByteArrayElements &bytes, jint n) {
  if (n < 0 || n > kPayloadRoom - selector_count || n > bytes.length()) return kFailure;
  unsigned char payload[kPayloadRoom];
  memcpy(payload, selectors, selector_count);
  memcpy(payload + selector_count, bytes.data(), n);
  const jint exchanged = Exchange(command, payload, selector_count + n);
  if (exchanged != kMatched) return exchanged;
  return ReplySucceeded() ? kSuccess : kFailure;
}

unsigned char LowByte(jint value) {
  return static_cast<unsigned char>(value & 0xFF);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_android_zarn_Cmifare_seek(JNIEnv *env, jobject, jbyteArray out) {
  ByteArrayElements elements(env, out);
  if (!elements.obtained()) return kFailure;
  const jint exchanged = Exchange(kSeek, nullptr, 0);
  if (exchanged != kMatched) return exchanged;
  if (!ReplyHasResult() || !CopyReplyPayload(elements)) return kFailure;
  return MsgBuf[frame::kResult];
}

JNIEXPORT jint JNICALL Java_android_zarn_Cmifare_verifyMifareCard(JNIEnv *env, jobject,
                                                                  jint selector1, jint selector2,
                                                                  jbyteArray bytes, jint n) {
  ByteArrayElements elements(env, bytes);
  if (!elements.obtained()) return kFailure;
  const unsigned char selectors[] = {LowByte(selector1), LowByte(selector2)};
  return SendSelectorsAndBytes(kVerify, selectors, sizeof selectors, elements, n);
}

JNIEXPORT jint JNICALL Java_android_zarn_Cmifare_readMifareCard(JNIEnv *env, jobject, jint selector,
                                                                jbyteArray out) {
  ByteArrayElements elements(env, out);
  if (!elements.obtained()) return kFailure;
  const unsigned char payload = LowByte(selector);
  const jint exchanged = Exchange(kRead, &payload, 1);
  if (exchanged != kMatched) return exchanged;
  if (!ReplySucceeded() || !CopyReplyPayload(elements)) return kFailure;
  return ReplyPayloadLength();
}

JNIEXPORT jint JNICALL Java_android_zarn_Cmifare_writeMifareCard(JNIEnv *env, jobject,
                                                                 jint selector, jbyteArray bytes,
                                                                 jint n) {
  ByteArrayElements elements(env, bytes);
  if (!elements.obtained()) return kFailure;
  const unsigned char selectors[] = {LowByte(selector)};
  return SendSelectorsAndBytes(kWrite, selectors, sizeof selectors, elements, n);
}

}  // extern "C"
