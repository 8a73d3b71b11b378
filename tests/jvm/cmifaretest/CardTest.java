package cmifaretest;

import android.zarn.Cmifare;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/** The card commands from Java, end to end against the simulated reader module. */
public final class CardTest {
  private static final Cmifare reader = new Cmifare();
  private static final byte[] FACTORY_KEY = Hex.bytes("FF FF FF FF FF FF");
  private static final int KEY_A = 0x60;

  interface Body {
    void run() throws Exception;
  }

  /** Runs {@code body} with the port open on a simulator started with {@code options}. */
  private static void with(String[] options, Body body) throws Exception {
    try (SimulatedReader simulator = new SimulatedReader(options)) {
      Check.equal("open", 0, reader.open());
      body.run();
      Check.equal("close", 0, reader.close());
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

  private static void wholeSession() throws Exception {
    Path dump = Files.createTempFile("cmifare-card", ".bin");
    Files.delete(dump);
    with(options("--dump", dump.toString()), () -> {
      byte[] uid = filled(8, 0x55);
      Check.equal("seek finds the card", 1, reader.seek(uid));
      Check.equal("seek copies the UID", Hex.bytes("A1 B2 C3 D4 55 55 55 55"), uid);
      Check.equal("verify sector 1 with key A", 0, reader.verifyMifareCard(1, KEY_A, FACTORY_KEY, 6));
      byte[] block = filled(16, 0x55);
      Check.equal("read block 4", 16, reader.readMifareCard(4, block));
      Check.equal("fresh block 4", new byte[16], block);
      byte[] data = Hex.bytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
      Check.equal("write block 4", 0, reader.writeMifareCard(4, data, 16));
      Check.equal("read block 4 again", 16, reader.readMifareCard(4, block));
      Check.equal("block 4 holds what was written", data, block);
      Check.equal("read the sector trailer", 16, reader.readMifareCard(7, block));
      Check.equal("key A reads as zeros", Hex.bytes("00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF"),
          block);
      Check.equal("block of another sector", -1, reader.readMifareCard(8, block));
      Check.equal("block 0 is read-only", -1, reader.writeMifareCard(0, data, 16));
      Check.equal("wrong key", -1, reader.verifyMifareCard(1, KEY_A, filled(6, 0), 6));
      Check.equal("no longer authenticated", -1, reader.readMifareCard(4, block));
    });
    byte[] card = Files.readAllBytes(dump);
    Check.equal("the dump has block 4",
        Hex.bytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"),
        Arrays.copyOfRange(card, 64, 80));
    Files.delete(dump);
  }

  private static void repliesThatDoNotBelong() throws Exception {
    with(options("--fault", "1:status=2", "--fault", "2:command=0x35", "--fault", "3:module=6",
        "--fault", "5:result=2", "--fault", "6:stale"), () -> {
      byte[] out = filled(8, 0x55);
      Check.equal("status byte other than 1", -1, reader.seek(out));
      Check.equal("another command code", -1, reader.seek(out));
      Check.equal("module code other than 5", -1, reader.seek(out));
      Check.equal("nothing copied from replies that do not belong", filled(8, 0x55), out);
      Check.equal("verify", 0, reader.verifyMifareCard(1, KEY_A, FACTORY_KEY, 6));
      Check.equal("read with result byte 2", -1, reader.readMifareCard(4, out));
      Check.equal("another command's reply first, the right one behind it", -1,
          reader.seek(out));
      Check.equal("nothing copied from a failed read", filled(8, 0x55), out);
    });
  }

  private static void repliesThatArriveOddly() throws Exception {
    with(options("--fault", "1:split=3", "--fault", "2:garbage=00 FF 1E 00 03 62",
        "--fault", "3:short", "--fault", "4:short", "--fault", "5:short", "--fault", "6:short"),
        () -> {
          byte[] out = filled(8, 0x55);
          Check.equal("reply in pieces", 1, reader.seek(out));
          Check.equal("garbage before the reply", 1, reader.seek(out));
          Check.equal("8-byte seek reply", -1, reader.seek(out));
          Check.equal("8-byte verify reply", -1, reader.verifyMifareCard(1, KEY_A, FACTORY_KEY, 6));
          Check.equal("8-byte read reply", -1, reader.readMifareCard(4, out));
          Check.equal("8-byte write reply", -1, reader.writeMifareCard(4, new byte[16], 16));
        });
  }

  private static void noReply() throws Exception {
    with(options("--fault", "1:noreply", "--fault", "2:badsum"), () -> {
      byte[] out = new byte[8];
      long start = System.nanoTime();
      Check.equal("no reply", -2, reader.seek(out));
      double seconds = (System.nanoTime() - start) / 1e9;
      Check.that("no reply takes about a second, took " + seconds, seconds >= 1.0 && seconds < 3.0);
      Check.equal("only a reply with a bad checksum", -2, reader.seek(out));
      Check.equal("the next command works", 1, reader.seek(out));
    });
  }

  private static void lateReply() throws Exception {
    with(options("--fault", "1:delay=1300"), () -> {
      byte[] out = new byte[16];
      Check.equal("reply too late", -2, reader.seek(out));
      Check.equal("the late reply is taken for the next command's", -1,
          reader.readMifareCard(4, out));
    });
  }

  private static void selectorsAndLengths() throws Exception {
    with(options(), () -> {
      byte[] block = new byte[16];
      Check.equal("sector 257 is sector 1", 0, reader.verifyMifareCard(257, 0x160, FACTORY_KEY, 6));
      Check.equal("block 260 is block 4", 16, reader.readMifareCard(260, block));
      Check.equal("verify with n 0 is sent, and refused by the module", -1,
          reader.verifyMifareCard(1, KEY_A, FACTORY_KEY, 0));
      Check.equal("write with n 0 is sent, and refused by the module", -1,
          reader.writeMifareCard(4, block, 0));

      Check.equal("seek into null", -1, reader.seek(null));
      Check.equal("read into null", -1, reader.readMifareCard(4, null));
      Check.equal("verify from null", -1, reader.verifyMifareCard(1, KEY_A, null, 6));
      Check.equal("write from null", -1, reader.writeMifareCard(4, null, 16));
      Check.equal("verify with negative n", -1, reader.verifyMifareCard(1, KEY_A, FACTORY_KEY, -1));
      Check.equal("verify with n past the array", -1,
          reader.verifyMifareCard(1, KEY_A, FACTORY_KEY, 7));
      Check.equal("verify with n above 1022", -1,
          reader.verifyMifareCard(1, KEY_A, new byte[1023], 1023));
      Check.equal("write with n past the array", -1, reader.writeMifareCard(4, block, 17));
      Check.equal("write with n above 1023", -1, reader.writeMifareCard(4, new byte[1024], 1024));

      byte[] small = filled(3, 0x55);
      Check.equal("seek into an array too short for the UID", -1, reader.seek(small));
      Check.equal("read into an array too short for the block", -1,
          reader.readMifareCard(4, small));
      Check.equal("nothing copied into it", filled(3, 0x55), small);
      Check.equal("empty array", -1, reader.readMifareCard(4, new byte[0]));
      Check.equal("after all that, the card still answers", 1, reader.seek(new byte[4]));
    });
  }

  private static void noCard() throws Exception {
    with(options("--no-card"), () -> {
      byte[] out = filled(4, 0x55);
      Check.equal("seek without a card returns result byte 0", 0, reader.seek(out));
      Check.equal("and copies nothing", filled(4, 0x55), out);
      Check.equal("verify without a card", -1, reader.verifyMifareCard(1, KEY_A, FACTORY_KEY, 6));
    });
  }

  public static void main(String[] args) throws Exception {
    Check.equal("seek with the port closed", -1, reader.seek(new byte[8]));
    wholeSession();
    repliesThatDoNotBelong();
    repliesThatArriveOddly();
    noReply();
    lateReply();
    selectorsAndLengths();
    noCard();
    System.exit(Check.exitStatus());
  }
}
