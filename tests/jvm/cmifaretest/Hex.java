package cmifaretest;

/** Byte arrays written and read as "1E 00 08" text. */
public final class Hex {
  private Hex() {}

  public static byte[] bytes(String text) {
    String digits = text.replace(" ", "");
    byte[] bytes = new byte[digits.length() / 2];
    for (int i = 0; i < bytes.length; ++i) {
      bytes[i] = (byte) Integer.parseInt(digits.substring(2 * i, 2 * i + 2), 16);
    }
    return bytes;
  }

  /** The frame checksum of {@code bytes}, the sum modulo 256, as two hex digits. */
  public static String checksum(byte[] bytes) {
    int sum = 0;
    for (byte b : bytes) sum += b & 0xFF;
    return String.format("%02X", sum & 0xFF);
  }

  public static String of(byte[] bytes) {
    if (bytes == null) return "null";
    StringBuilder text = new StringBuilder();
    for (byte b : bytes) {
      if (text.length() > 0) text.append(' ');
      text.append(String.format("%02X", b & 0xFF));
    }
    return text.toString();
  }
}
