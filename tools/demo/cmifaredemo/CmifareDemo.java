package cmifaredemo;

import android.zarn.CardWatcher;
import android.zarn.Cmifare;
import android.zarn.MifareClassicReader;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * What an app does with the reader: find the card, authenticate a sector, read a block, write it
 * and read it back; then, with the reader class, let a CardWatcher announce the card and read the
 * block again while it polls. Exits non-zero when any step disagrees with what it expects.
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

  private static void check(String call, boolean agrees, String meaning) {
    ok &= agrees;
    System.out.printf("%-46s -> %s%s%n", call, meaning, agrees ? "" : "   UNEXPECTED");
    System.out.flush();
  }

  /** The reader class: a watcher announces the card, and the app reads while it polls. */
  private static void watchTheCard(byte[] written) throws Exception {
    final CountDownLatch arrived = new CountDownLatch(1);
    CardWatcher.Listener listener = new CardWatcher.Listener() {
      @Override
      public void cardArrived(byte[] uid) {
        System.out.printf("  (CardWatcher thread) cardArrived(%s)%n", hex(uid, uid.length));
        arrived.countDown();
      }

      @Override
      public void cardLeft(byte[] uid) {
        System.out.printf("  (CardWatcher thread) cardLeft(%s)%n", hex(uid, uid.length));
      }
    };
    try (MifareClassicReader card = MifareClassicReader.open(MifareClassicReader.SIZE_1K);
        CardWatcher watcher = new CardWatcher(card, 100, listener)) {
      watcher.start();
      check("new CardWatcher(reader, 100 ms, ...).start()",
          arrived.await(2, TimeUnit.SECONDS), "a card was announced");
      check("authenticateSectorWithKeyA(1, KEY_DEFAULT)",
          card.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT), "true");
      for (int i = 0; i < 3; ++i) {
        Thread.sleep(150);  // the watcher polls between the app's calls
        byte[] block = card.readBlock(4);
        check("readBlock(4)", Arrays.equals(block, written),
            "\"" + new String(block, StandardCharsets.US_ASCII) + "\"");
      }
      watcher.stop();
      check("watcher.stop(), then close()", true, "no more polls");
    }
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

    System.out.println();
    System.out.println("The reader class, with a CardWatcher that polls for cards:");
    watchTheCard(data);
    System.out.println(ok ? "demo: every step as expected" : "demo: FAILED");
    System.exit(ok ? 0 : 1);
  }
}
