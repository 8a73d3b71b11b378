package android.zarn;

import java.io.IOException;
import java.util.Arrays;

/**
 * The TLV stream that NDEF sectors hold, their data blocks in order: 00 NULL (no length), 03 an
 * NDEF message, FE the terminator; other TLVs are stepped over. A length is one byte, or FF and
 * two bytes big-endian.
 */
public final class NdefTlv {
  private NdefTlv() {}

  /**
   * The NDEF message of {@code stream}.
   *
   * @throws IOException when there is none to take; its message begins with {@code what}
   */
  public static byte[] message(byte[] stream, String what) throws IOException {
    for (int at = 0; at < stream.length; ) {
      int type = stream[at++] & 0xFF;
      if (type == 0x00) continue;
      if (type == 0xFE || at >= stream.length) break;
      int length = stream[at++] & 0xFF;
      if (length == 0xFF) {
        if (at + 2 > stream.length) break;
        length = (stream[at] & 0xFF) << 8 | (stream[at + 1] & 0xFF);
        at += 2;
      }
      if (length > stream.length - at) {
        throw new IOException(what + ": the TLV at byte " + at + " runs past the stream's end");
      }
      if (type == 0x03) return Arrays.copyOfRange(stream, at, at + length);
      at += length;
    }
    throw new IOException(what + ": no NDEF message TLV");
  }

  /** {@code message} as a TLV: 03, its length (FF and two bytes from 255 on), it, FE. */
  public static byte[] of(byte[] message) {
    int header = message.length < 0xFF ? 2 : 4;
    byte[] tlv = new byte[header + message.length + 1];
    tlv[0] = 0x03;
    if (header == 2) {
      tlv[1] = (byte) message.length;
    } else {
      tlv[1] = (byte) 0xFF;
      tlv[2] = (byte) (message.length >>> 8);
      tlv[3] = (byte) message.length;
    }
    System.arraycopy(message, 0, tlv, header, message.length);
    tlv[tlv.length - 1] = (byte) 0xFE;
    return tlv;
  }
}
