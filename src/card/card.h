// The four card commands on plain byte buffers: one command frame to the
// module and the first complete reply frame back. The Java methods and the
// command-line tool are both thin callers of these. No heap, no JNI.
#ifndef CMIFARE_CARD_CARD_H
#define CMIFARE_CARD_CARD_H

namespace cmifare {
namespace card {

constexpr int kCardModule = 5;
constexpr int kReplyWindowMs = 1000;  // about one second of 1 ms polls

constexpr unsigned char kSeek = 0x30;
constexpr unsigned char kVerify = 0x34;
constexpr unsigned char kRead = 0x35;
constexpr unsigned char kWrite = 0x36;

constexpr int kSuccess = 0;
constexpr int kFailure = -1;  // not sent, refused arguments, a reply that does not belong
                              // to the command, or a result byte other than 1
constexpr int kNoReply = -2;  // no complete reply frame within about one second

// Room for the selectors and bytes of verify and write.
constexpr int kPayloadRoom = 1024;

// Seek (0x30). Returns the reply's result byte (0..255) with its payload
// copied to `out`, or kFailure when the payload is longer than
// `out_length`. `copied`, when not null, receives the payload length.
int Seek(unsigned char *out, int out_length, int *copied);

// Verify (0x34): `selector1`, `selector2`, then the first `n` of the
// `bytes_length` bytes at `bytes`. kFailure unless 0 <= n <= bytes_length
// and n fits the payload room after the two selectors.
int Verify(unsigned char selector1, unsigned char selector2, const unsigned char *bytes, int n,
           int bytes_length);

// Read (0x35): `selector`. Returns the payload length copied to `out`, or
// kFailure when it is longer than `out_length`.
int Read(unsigned char selector, unsigned char *out, int out_length);

// Write (0x36): `selector`, then the first `n` of `bytes_length` bytes, as
// Verify.
int Write(unsigned char selector, const unsigned char *bytes, int n, int bytes_length);

}  // namespace card
}  // namespace cmifare

#endif  // CMIFARE_CARD_CARD_H
