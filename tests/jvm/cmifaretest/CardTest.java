package cmifaretest;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import android.zarn.Cmifare;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import org.junit.jupiter.api.Test;

/** The card commands from Java, end to end against the simulated reader module. */
final class CardTest {
  private static final Cmifare reader = new Cmifare();
  private static final byte[] FACTORY_KEY = Hex.bytes("FF FF FF FF FF FF");
  private static final int KEY_A = 0x60;

  interface Body {
    void run() throws Exception;
  }

  /** Runs {@code body} with the port open on a simulator started with {@code options}. */
  private static void with(String[] options, Body body) throws Exception {
    try (SimulatedReader simulator = new SimulatedReader(options)) {
      assertEquals(0, reader.open(), "open");
      body.run();
      assertEquals(0, reader.close(), "close");
    }
  }

  private static String[] options(String... options) {
    return options;
  }

  private static byte[] filled(int length, int value) {
    byte[] bytes = new byte[length];
    Arrays.fill(bytes, (byte) value);
    return bytes;
  }

  @Test
  void wholeSession() throws Exception {
    Path dump = Files.createTempFile("cmifare-card", ".bin");
    Files.delete(dump);
    with(options("--dump", dump.toString()), () -> {
      byte[] uid = filled(8, 0x55);
      assertEquals(1, reader.seek(uid), "seek finds the card");
      assertArrayEquals(Hex.bytes("A1 B2 C3 D4 55 55 55 55"), uid, "seek copies the UID");
      assertEquals(0, reader.verifyMifareCard(1, KEY_A, FACTORY_KEY, 6), "verify sector 1 with key A");
      byte[] block = filled(16, 0x55);
      assertEquals(16, reader.readMifareCard(4, block), "read block 4");
      assertArrayEquals(new byte[16], block, "fresh block 4");
      byte[] data = Hex.bytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
      assertEquals(0, reader.writeMifareCard(4, data, 16), "write block 4");
      assertEquals(16, reader.readMifareCard(4, block), "read block 4 again");
      assertArrayEquals(data, block, "block 4 holds what was written");
      assertEquals(16, reader.readMifareCard(7, block), "read the sector trailer");
      assertArrayEquals(Hex.bytes("00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF"), block, "key A reads as zeros");
      assertEquals(-1, reader.readMifareCard(8, block), "block of another sector");
      assertEquals(-1, reader.writeMifareCard(0, data, 16), "block 0 is read-only");
      assertEquals(-1, reader.verifyMifareCard(1, KEY_A, filled(6, 0), 6), "wrong key");
      assertEquals(-1, reader.readMifareCard(4, block), "no longer authenticated");
    });
    byte[] card = Files.readAllBytes(dump);
    assertArrayEquals(Hex.bytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"), Arrays.copyOfRange(card, 64, 80), "the dump has block 4");
    Files.delete(dump);
  }

  @Test
  void repliesThatDoNotBelong() throws Exception {
    with(options("--fault", "1:status=2", "--fault", "2:command=0x35", "--fault", "3:module=6",
        "--fault", "5:result=2", "--fault", "6:stale"), () -> {
      byte[] out = filled(8, 0x55);
      assertEquals(-1, reader.seek(out), "status byte other than 1");
      assertEquals(-1, reader.seek(out), "another command code");
      assertEquals(-1, reader.seek(out), "module code other than 5");
      assertArrayEquals(filled(8, 0x55), out, "nothing copied from replies that do not belong");
      assertEquals(0, reader.verifyMifareCard(1, KEY_A, FACTORY_KEY, 6), "verify");
      assertEquals(-1, reader.readMifareCard(4, out), "read with result byte 2");
      assertEquals(-1, reader.seek(out), "another command's reply first, the right one behind it");
      assertArrayEquals(filled(8, 0x55), out, "nothing copied from a failed read");
    });
  }

  @Test
  void repliesThatArriveOddly() throws Exception {
    with(options("--fault", "1:split=3", "--fault", "2:garbage=00 FF 1E 00 03 62",
        "--fault", "3:short", "--fault", "4:short", "--fault", "5:short", "--fault", "6:short"),
        () -> {
          byte[] out = filled(8, 0x55);
          assertEquals(1, reader.seek(out), "reply in pieces");
          assertEquals(1, reader.seek(out), "garbage before the reply");
          assertEquals(-1, reader.seek(out), "8-byte seek reply");
          assertEquals(-1, reader.verifyMifareCard(1, KEY_A, FACTORY_KEY, 6), "8-byte verify reply");
          assertEquals(-1, reader.readMifareCard(4, out), "8-byte read reply");
          assertEquals(-1, reader.writeMifareCard(4, new byte[16], 16), "8-byte write reply");
        });
  }

  @Test
  void noReply() throws Exception {
    with(options("--fault", "1:noreply", "--fault", "2:badsum"), () -> {
      byte[] out = new byte[8];
      long start = System.nanoTime();
      assertEquals(-2, reader.seek(out), "no reply");
      double seconds = (System.nanoTime() - start) / 1e9;
      assertTrue(seconds >= 1.0 && seconds < 3.0, "no reply takes about a second, took " + seconds);
      assertEquals(-2, reader.seek(out), "only a reply with a bad checksum");
      assertEquals(1, reader.seek(out), "the next command works");
    });
  }

  @Test
  void lateReply() throws Exception {
    with(options("--fault", "1:delay=1300"), () -> {
      byte[] out = new byte[16];
      assertEquals(-2, reader.seek(out), "reply too late");
      assertEquals(-1, reader.readMifareCard(4, out), "the late reply is taken for the next command's");
    });
  }

  /** A native call made with {@code array}, which may be null. */
  interface Call {
    int with(byte[] array);
  }

  /**
   * Makes {@code call} with {@code array}: it returns {@code expected} without throwing, and
   * leaves the array as {@code after} (unless that is null).
   */
  private static void row(String name, byte[] array, int expected, byte[] after, Call call) {
    int result;
    try {
      result = call.with(array);
    } catch (Throwable thrown) {
      fail(name + ": threw " + thrown);
      return;
    }
    assertEquals(expected, result, name);
    if (after != null) assertArrayEquals(after, array, name + ": the array after");
  }

  /** Every native method with the arguments a caller can get wrong, beside the right ones. */
  @Test
  void badJavaInput() throws Exception {
    with(options(), () -> {
      final byte[] uid = Hex.bytes("A1 B2 C3 D4");
      row("seek into null", null, -1, null, reader::seek);
      row("seek into an empty array", new byte[0], -1, new byte[0], reader::seek);
      row("seek into one byte short of the UID", filled(3, 0x55), -1, filled(3, 0x55),
          reader::seek);
      row("seek into exactly the UID", filled(4, 0x55), 1, uid, reader::seek);
      row("seek into more than the UID", filled(8, 0x55), 1,
          Hex.bytes("A1 B2 C3 D4 55 55 55 55"), reader::seek);

      final byte[] key = FACTORY_KEY.clone();
      row("verify from null", null, -1, null, a -> reader.verifyMifareCard(1, KEY_A, a, 6));
      row("verify from an empty array", new byte[0], -1, null,
          a -> reader.verifyMifareCard(1, KEY_A, a, 6));
      row("verify from one byte short of n", filled(5, 0xFF), -1, filled(5, 0xFF),
          a -> reader.verifyMifareCard(1, KEY_A, a, 6));
      row("verify from exactly n bytes", key, 0, FACTORY_KEY,
          a -> reader.verifyMifareCard(1, KEY_A, a, 6));
      row("verify from more than n bytes", Hex.bytes("FF FF FF FF FF FF 00 11"), 0,
          Hex.bytes("FF FF FF FF FF FF 00 11"), a -> reader.verifyMifareCard(1, KEY_A, a, 6));
      row("verify with negative n", key, -1, FACTORY_KEY,
          a -> reader.verifyMifareCard(1, KEY_A, a, -1));
      row("verify with n past the array", key, -1, FACTORY_KEY,
          a -> reader.verifyMifareCard(1, KEY_A, a, 7));
      row("verify with the largest n", key, -1, FACTORY_KEY,
          a -> reader.verifyMifareCard(1, KEY_A, a, Integer.MAX_VALUE));
      row("verify with the most negative n", key, -1, FACTORY_KEY,
          a -> reader.verifyMifareCard(1, KEY_A, a, Integer.MIN_VALUE));
      row("verify with n above 1022", new byte[1023], -1, null,
          a -> reader.verifyMifareCard(1, KEY_A, a, 1023));
      row("verify with n 0 is sent, and refused by the module", key, -1, null,
          a -> reader.verifyMifareCard(1, KEY_A, a, 0));
      row("verify sector 257 with key 0x160: sector 1, key A", key, 0, null,
          a -> reader.verifyMifareCard(257, 0x160, a, 6));
      row("verify sector -255 with key -160: sector 1, key A", key, 0, null,
          a -> reader.verifyMifareCard(-255, -160, a, 6));

      final byte[] fresh = new byte[16];
      row("read into null", null, -1, null, a -> reader.readMifareCard(4, a));
      row("read into an empty array", new byte[0], -1, null, a -> reader.readMifareCard(4, a));
      row("read into one byte short of the block", filled(15, 0x55), -1, filled(15, 0x55),
          a -> reader.readMifareCard(4, a));
      row("read into exactly the block", filled(16, 0x55), 16, fresh,
          a -> reader.readMifareCard(4, a));
      final byte[] freshThenUntouched = filled(20, 0x55);
      Arrays.fill(freshThenUntouched, 0, 16, (byte) 0);
      row("read into more than the block", filled(20, 0x55), 16, freshThenUntouched,
          a -> reader.readMifareCard(4, a));
      row("read block 260: block 4", filled(16, 0x55), 16, new byte[16],
          a -> reader.readMifareCard(260, a));
      row("read block -252: block 4", filled(16, 0x55), 16, new byte[16],
          a -> reader.readMifareCard(-252, a));
      row("read block 264: block 8, not authenticated", filled(16, 0x55), -1, filled(16, 0x55),
          a -> reader.readMifareCard(264, a));
      // The card halted on that refusal, as a card does: select it again.
      row("seek after the refusal", filled(4, 0x55), 1, uid, reader::seek);
      row("verify after the refusal", key, 0, null, a -> reader.verifyMifareCard(1, KEY_A, a, 6));

      final byte[] data = Hex.bytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
      row("write from null", null, -1, null, a -> reader.writeMifareCard(4, a, 16));
      row("write from an empty array", new byte[0], -1, null,
          a -> reader.writeMifareCard(4, a, 16));
      row("write from one byte short of n", filled(15, 0x77), -1, null,
          a -> reader.writeMifareCard(4, a, 16));
      row("write with negative n", data.clone(), -1, data,
          a -> reader.writeMifareCard(4, a, -1));
      row("write with n past the array", data.clone(), -1, data,
          a -> reader.writeMifareCard(4, a, 17));
      row("write with the largest n", data.clone(), -1, data,
          a -> reader.writeMifareCard(4, a, Integer.MAX_VALUE));
      row("write with n above 1023", new byte[1024], -1, null,
          a -> reader.writeMifareCard(4, a, 1024));
      row("write with n 0 is sent, and refused by the module", data.clone(), -1, data,
          a -> reader.writeMifareCard(4, a, 0));
      row("read: none of that reached the card", filled(16, 0x55), 16, new byte[16],
          a -> reader.readMifareCard(4, a));
      row("write from exactly n bytes", data.clone(), 0, data,
          a -> reader.writeMifareCard(4, a, 16));
      row("write from more than n bytes to block 261: block 5",
          Arrays.copyOf(data, 20), 0, Arrays.copyOf(data, 20),
          a -> reader.writeMifareCard(261, a, 16));
      row("read block 5 back", new byte[16], 16, data, a -> reader.readMifareCard(5, a));
      row("after all that, the card still answers", new byte[4], 1, uid, reader::seek);
    });
  }

  @Test
  void noCard() throws Exception {
    with(options("--no-card"), () -> {
      byte[] out = filled(4, 0x55);
      assertEquals(0, reader.seek(out), "seek without a card returns result byte 0");
      assertArrayEquals(filled(4, 0x55), out, "and copies nothing");
      assertEquals(-1, reader.verifyMifareCard(1, KEY_A, FACTORY_KEY, 6), "verify without a card");
    });
  }

  @Test
  void seekWithThePortClosed() {
    assertEquals(-1, reader.seek(new byte[8]), "seek with the port closed");
  }
}
