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
