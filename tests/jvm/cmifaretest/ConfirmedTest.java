package cmifaretest;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import android.zarn.MifareClassicReader;
import android.zarn.NoReplyException;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * MifareClassicReader on a line that falls one reply out of step: a module that answers a command
 * with the reply before and sends its own with the next, or sends a copy before the true reply,
 * each in a read of its own. No call ever returns another block's data.
 */
final class ConfirmedTest {
  /** A 1K card whose data blocks all differ; trailers as the factory leaves them. */
  private static byte[] patternCard() {
    byte[] card = new byte[1024];
    for (int block = 1; block < 64; ++block) {
      for (int i = 0; i < 16; ++i) card[block * 16 + i] = (byte) (block * 16 + i);
    }
    byte[] fresh = Hex.bytes("FF FF FF FF FF FF FF 07 80 69 FF FF FF FF FF FF");
    for (int sector = 0; sector < 16; ++sector) {
      System.arraycopy(fresh, 0, card, (sector * 4 + 3) * 16, 16);
    }
    System.arraycopy(Hex.bytes("A1 B2 C3 D4 04 08 04 00 62 63 64 65 66 67 68 69"), 0, card, 0, 16);
    return card;
  }

  /**
   * The pattern card in a file of the test's temporary folder, which the build gives each test:
   * the simulator may still hold it open when the test ends.
   */
  private static Path patternFile() throws IOException {
    Path dump = Files.createTempFile("cmifare-pattern", ".bin");
    Files.write(dump, patternCard());
    return dump;
  }

  /** Block {@code block} as a read shows it: key A of a trailer as zeros. */
  private static byte[] asRead(byte[] card, int block) {
    byte[] bytes = Arrays.copyOfRange(card, block * 16, block * 16 + 16);
    if (block % 4 == 3) Arrays.fill(bytes, 0, 6, (byte) 0);
    return bytes;
  }

  /**
   * Reads the whole card, block by block or sector by sector, with {@code fault} at command
   * {@code at} (counted from the seek): every block as the card holds it, or an exception.
   */
  private static void readWholeCard(boolean bySector, String fault, int at) throws Exception {
    String what = (bySector ? "readSector" : "readBlock") + ", " + fault + " at command " + at;
    byte[] card = patternCard();
    Path dump = patternFile();
    try (SimulatedReader simulator =
             new SimulatedReader("--dump", dump.toString(), "--fault", at + ":" + fault);
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      int[] before = MifareClassicReader.getLineHealth();
      reader.findCard();
      for (int sector = 0; sector < 16; ++sector) {
        assertTrue(reader.authenticateSectorWithKeyA(sector, MifareClassicReader.KEY_DEFAULT));
        if (bySector) {
          byte[] all = reader.readSector(sector);
          for (int i = 0; i < 4; ++i) {
            assertArrayEquals(asRead(card, sector * 4 + i),
                Arrays.copyOfRange(all, i * 16, i * 16 + 16), what + ": block " + (sector * 4 + i));
          }
        } else {
          for (int block = sector * 4; block < sector * 4 + 4; ++block) {
            assertArrayEquals(asRead(card, block), reader.readBlock(block), what + ": " + block);
          }
        }
      }
      assertTrue(MifareClassicReader.getLineHealth()[5] > before[5], what + ": the fault was met");
    }
  }

  static Stream<Arguments> faults() {
    // Commands in the first sectors, among them reads that come after a read.
    List<Arguments> cases = new ArrayList<>();
    for (boolean bySector : new boolean[] {false, true}) {
      for (String fault : new String[] {"shift=5", "stale=5"}) {
        for (int at : new int[] {10, 36, 61}) cases.add(Arguments.of(bySector, fault, at));
      }
    }
    return cases.stream();
  }

  @Test
  void aConfirmationTheLineFailsThrowsWhatTheLineDid() throws Exception {
    // A seek, an authentication, the read, then its confirmation and both its retries' seeks
    // go unanswered.
    Path dump = patternFile();
    try (SimulatedReader simulator = new SimulatedReader("--dump", dump.toString(), "--fault",
             "4:noreply", "--fault", "5:noreply", "--fault", "6:noreply");
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      NoReplyException failed = assertThrows(NoReplyException.class, () -> reader.readBlock(4));
      assertEquals("readBlock(4): no reply from the reader module within 1 s", failed.getMessage());
    }
  }

  @Test
  void onlyBlockZeroTellsTheCardsSize() throws Exception {
    Path dump = patternFile();
    try (SimulatedReader simulator = new SimulatedReader("--dump", dump.toString());
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(0, MifareClassicReader.KEY_DEFAULT));
      reader.readSector(0);
      assertEquals(MifareClassicReader.SIZE_1K, reader.getDetectedSize());
      assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      reader.readSector(1);  // block 4's bytes name no card type
      reader.readBlock(5);
      assertEquals(MifareClassicReader.SIZE_1K, reader.getDetectedSize());
    }
  }

  @ParameterizedTest(name = "by sector {0}, {1} at command {2}")
  @MethodSource("faults")
  void noCallReturnsAnotherBlocksData(boolean bySector, String fault, int at) throws Exception {
    readWholeCard(bySector, fault, at);
  }
}
