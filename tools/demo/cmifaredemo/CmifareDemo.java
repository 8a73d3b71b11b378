package cmifaredemo;

import android.zarn.Cmifare;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * What an app does with the reader: find the card, authenticate a sector, read a block, write it
 * and read it back. Exits non-zero when any step disagrees with what it expects.
 */
public final class CmifareDemo {
  private static final Cmifare reader = new Cmifare();
  private static boolean ok = true;

  private static String hex(byte[] bytes, int length) {
    StringBuilder text = new StringBuilder();
    for (int i = 0; i < length; ++i) text.append(String.format(i == 0 ? "%02X" : " %02X", bytes[i]));
    return text.toString();
  }

  private static int step(String call, int result, int expected, String meaning) {
    boolean agrees = result == expected;
    ok &= agrees;
    System.out.printf("%-46s -> %4d  %s%s%n", call, result, meaning,
        agrees ? "" : "   UNEXPECTED: wanted " + expected);
    System.out.flush();
    return result;
  }

  public static void main(String[] args) throws Exception {
    step("open()", reader.open(), 0, "port 2 at 3500000 bit/s, raw 8N1");

    byte[] uid = new byte[16];
    step("seek(uid)", reader.seek(uid), 1, "card found, UID " + hex(uid, 4));

    byte[] keyA = {(byte) 0xFF, (byte) 0xFF, (byte) 0xFF, (byte) 0xFF, (byte) 0xFF, (byte) 0xFF};
    step("verifyMifareCard(1, 0x60, FF FF FF FF FF FF, 6)",
        reader.verifyMifareCard(1, 0x60, keyA, 6), 0, "sector 1 authenticated with key A");

    byte[] block = new byte[16];
    int read = step("readMifareCard(4, block)", reader.readMifareCard(4, block), 16,
        "block 4: " + hex(block, 16));

    byte[] data = "cmifare demo 4!!".getBytes(StandardCharsets.US_ASCII);
    step("writeMifareCard(4, \"cmifare demo 4!!\", 16)", reader.writeMifareCard(4, data, 16), 0,
        "block 4 written");

    Arrays.fill(block, (byte) 0);
    read = step("readMifareCard(4, block)", reader.readMifareCard(4, block), 16,
        "block 4: \"" + new String(block, StandardCharsets.US_ASCII) + "\"");
    if (read == 16 && !Arrays.equals(block, data)) {
      System.out.println("UNEXPECTED: block 4 does not hold what was written");
      ok = false;
    }

    step("close()", reader.close(), 0, "port closed");
    System.out.println(ok ? "demo: every step as expected" : "demo: FAILED");
    System.exit(ok ? 0 : 1);
  }
}
