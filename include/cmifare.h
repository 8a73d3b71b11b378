/*
 * cmifare: drive a contactless MIFARE card reader module on a UART.
 *
 * Besides the native methods of the Java class android.zarn.Cmifare, the
 * library exports its lower layers for other native code in the process:
 * the serial port, the reader's frame protocol and two Java string
 * conversions. All state lives in the variables below, one instance per
 * process. Nothing here takes a lock: one caller at a time.
 */
#ifndef CMIFARE_H
#define CMIFARE_H

#include <jni.h>
#include <stdint.h>

#if defined(__GNUC__)
#define CMIFARE_EXPORT __attribute__((visibility("default")))
#else
#define CMIFARE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Serial port -------------------------------------------------------- */

/* Descriptor of the open port, or -1 when no port is open (its value at load). */
CMIFARE_EXPORT extern int32_t FD_COM;

/*
 * Opens port `port` (0 to 3: "/dev/ttyMT0" to "/dev/ttyMT3") read-write,
 * non-blocking, and sets it raw 8N1 at `baud` bit/s.
 * `baud` must be one of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400,
 * 460800, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000,
 * 3500000 or 4000000.
 * Returns 1 on success, 0 on any failure:
 *   - `port` outside 0..3: nothing is opened, FD_COM is unchanged;
 *   - the node cannot be opened: prints "openSerial failed", FD_COM is -1;
 *   - attributes unreadable, `baud` not accepted or attributes not applied:
 *     the port stays open in FD_COM until Api_CloseSerial.
 * A port that is already open is closed first.
 */
CMIFARE_EXPORT int Api_OpenSerial(int port, int baud);

/* Closes the port if one is open and sets FD_COM to -1. Always returns 1. */
CMIFARE_EXPORT int Api_CloseSerial(void);

/*
 * Writes `length` bytes of `data` with one write call, without retry.
 * Returns the number of bytes written (> 0, possibly fewer than `length`),
 * or 0: silently when no port is open, after printing "write error: " when
 * the write wrote nothing or failed (a full output buffer included).
 */
CMIFARE_EXPORT int Api_WriteSerial(const char *data, int length);

/*
 * Reads what has arrived, at most `length` bytes, into `out` with one read
 * call; never waits. Returns the number of bytes read, or 0 when no port is
 * open, nothing has arrived or the read failed.
 */
CMIFARE_EXPORT int Api_ReadSerial(void *out, int length);

/* ---- Frame protocol ----------------------------------------------------- */

/*
 * A frame, in both directions:
 *   0 start byte 0x1E    1..2 declared length L, big-endian (replies: byte 2 alone)
 *   3 module code        4 reserved 0x00        5 status byte (0xFF sent, 1 = success)
 *   6 command code       7 first payload byte / result byte of a reply
 *   8..L-2 reply payload                        L-1 checksum: sum of bytes 0..L-2 mod 256
 */

/* The last command frame built by SentPacket, and its total length. */
CMIFARE_EXPORT extern unsigned char SentBuf[2048];
CMIFARE_EXPORT extern int32_t SentLen;

/* The reply frame being collected by RxDecode, bytes collected so far and its
 * declared length (0 while unknown, else 8..255). */
CMIFARE_EXPORT extern unsigned char MsgBuf[2048];
CMIFARE_EXPORT extern int32_t MsgLen;
CMIFARE_EXPORT extern int32_t PacketLen;

/* The unsigned 8-bit sum of the first `length` bytes of `data` (0..255);
 * 0 when `length` is 0 or negative or `data` is NULL. */
CMIFARE_EXPORT int GetChkSum(const char *data, int length);

/*
 * Builds the command frame for `module` and `command` (low 8 bits of each)
 * with `length` payload bytes from `data` in SentBuf, and writes it with one
 * Api_WriteSerial call. Returns what Api_WriteSerial returns: bytes written
 * (> 0; a partial write counts as sent) or 0.
 * `length` must be 0..2040 and `data` non-NULL when `length` > 0; otherwise
 * returns 0, writes nothing and leaves SentBuf and SentLen as they were.
 */
CMIFARE_EXPORT int SentPacket(int module, int command, const void *data, int length);

/*
 * Feeds one received byte (its low 8 bits) to the reply collector.
 * Returns 1 when this byte completes a frame whose checksum holds: MsgBuf
 * then holds the frame and MsgLen == PacketLen == its length. Returns 0
 * otherwise. Bytes before a start byte are skipped; a declared length below
 * 8 or a checksum mismatch drops the frame silently, and hunting for a start
 * byte resumes with the next byte. A byte that arrives when MsgBuf is full
 * drops what was collected and starts afresh.
 */
CMIFARE_EXPORT int RxDecode(int byte);

/* Empties the collector: MsgLen = PacketLen = 0, MsgBuf all zero. */
CMIFARE_EXPORT void ClearPacket(void);

/*
 * Waits for one complete reply frame for at most `polls` polls (at least
 * one), each a read of what has arrived and a wait of up to 1 ms. A frame
 * already partly collected is continued. Returns 0 when the frame's status
 * byte is 1, -1 when it is not, -2 when no frame completed; after -2 MsgLen
 * and PacketLen are 0.
 */
CMIFARE_EXPORT int IsSuccessRecv(int polls);

/* ---- Java string conversion --------------------------------------------- */

/*
 * Encodes the Java string `s` in the charset named `charset` (modified UTF-8,
 * e.g. "UTF-8", "GBK") through String.getBytes and copies the bytes to `out`,
 * without a terminating NUL. `out` must have room for the whole encoding.
 * Returns the number of bytes written, or -1 with nothing written when an
 * argument is NULL, the charset is unknown or a JNI call fails; a Java
 * exception raised on the way is cleared.
 */
CMIFARE_EXPORT int jstring2pchar(JNIEnv *env, jstring s, const char *charset, char *out);

/*
 * Decodes the NUL-terminated byte string `text`, in the charset named
 * `charset`, into a new local reference to a Java string. Returns NULL when
 * an argument is NULL, the charset is unknown or a JNI call fails; a Java
 * exception raised on the way is cleared.
 */
CMIFARE_EXPORT jstring pchar2jstring(JNIEnv *env, const char *text, const char *charset);

#ifdef __cplusplus
}
#endif

#endif /* CMIFARE_H */
