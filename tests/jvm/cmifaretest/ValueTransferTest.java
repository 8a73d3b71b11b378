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
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * transfer after a decrement, on value blocks whose access bits let the key decrement but not
 * write: refused before any write goes out, since the module's only way to store a value is a
 * write; where the key may write, the value is stored.
 */
final class ValueTransferTest {
  private static final String KEY_B = "B0 B1 B2 B3 B4 B5";
  // The frame of a write command: 25 bytes, module 5, command 36.
  private static final String WRITE = " cmd 1E 00 19 05 00 FF 36";
  private static final String NO_VALUE_COMMANDS =
      "; the reader module has no value commands, so a transfer is a write: nothing was written";

  /**
   * Sector 2: block 8 code 110 (write B, decrement A or B), block 9 code 001 (decrement only),
   * block 10 code 000 (anything with either key), trailer code 011 (key B a key). Sector 3: block
   * 12 code 010 (read only). Each of those blocks holds the value 100 at its own address.
   */
  private static Path card(Path folder) throws IOException {
    return new CardImage()
        .block(8, "64000000 9BFFFFFF 64000000 08F708F7")
        .block(9, "64000000 9BFFFFFF 64000000 09F609F6")
        .block(10, "64000000 9BFFFFFF 64000000 0AF50AF5")
        .block(11, "A0 A1 A2 A3 A4 A5 6E 15 A9 69 " + KEY_B)
        .block(12, "64000000 9BFFFFFF 64000000 0CF30CF3")
        .block(15, "FF FF FF FF FF FF EF 07 81 69 FF FF FF FF FF FF")
        .in(folder);
  }

  static Stream<Arguments> transfers() {
    return Stream.of(
        // the key ("A:" or "B:"), the block, what transfer says (null: it stores 70)
        Arguments.of("A:A0 A1 A2 A3 A4 A5", 9,
            "transfer(9): block 9 (code 001): key A may decrement, not write" + NO_VALUE_COMMANDS),
        Arguments.of("B:" + KEY_B, 9,
            "transfer(9): block 9 (code 001): key B may decrement, not write" + NO_VALUE_COMMANDS),
        Arguments.of("A:A0 A1 A2 A3 A4 A5", 8,
            "transfer(8): block 8 (code 110): key A may decrement, not write" + NO_VALUE_COMMANDS),
        Arguments.of("B:" + KEY_B, 8, null),
        Arguments.of("A:A0 A1 A2 A3 A4 A5", 10, null),
        Arguments.of("A:FF FF FF FF FF FF", 12,
            "transfer(12): block 12 (code 010): key A may not write it" + NO_VALUE_COMMANDS));
  }

  @ParameterizedTest(name = "key {0}, block {1}")
  @MethodSource("transfers")
  void aTransferTheAccessBitsForbidIsRefusedBeforeAnyWrite(String key, int block, String refusal,
      @TempDir Path folder) throws Exception {
    Path trace = folder.resolve("trace.txt");
    try (SimulatedReader simulator =
             new SimulatedReader("--dump", card(folder).toString(), "--trace", trace.toString());
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      reader.findCard();
      int sector = reader.blockToSector(block);
      byte[] bytes = Hex.bytes(key.substring(2));
      assertTrue(key.startsWith("B:") ? reader.authenticateSectorWithKeyB(sector, bytes)
                                      : reader.authenticateSectorWithKeyA(sector, bytes));
      reader.decrement(block, 30);
      if (refusal == null) {
        reader.transfer(block);
        String address = String.format("%02X%02X%02X%02X", block, 255 - block, block, 255 - block);
        assertArrayEquals(Hex.bytes("46000000 B9FFFFFF 46000000 " + address),
            reader.readBlock(block));
        return;
      }
      IOException refused = assertThrows(IOException.class, () -> reader.transfer(block));
      assertEquals(refusal, refused.getMessage());
      assertEquals(0L, Files.readAllLines(trace).stream().filter(l -> l.contains(WRITE)).count(),
          "no write went out");
      assertArrayEquals(Hex.bytes("64000000 9BFFFFFF 64000000"),
          Arrays.copyOf(reader.readBlock(block), 12), "the value stays");
    }
  }

  @Test
  void aLineThatFailsAsTheAccessBitsAreReadEndsTheTransferUnwritten(@TempDir Path folder)
      throws Exception {
    Path trace = folder.resolve("trace.txt");
    List<String> options =
        new ArrayList<>(List.of("--dump", card(folder).toString(), "--trace", trace.toString()));
    // From the trailer's read on (seek, authentication, the value's read and its proof before),
    // every reply comes from another module.
    for (int command = 5; command <= 20; ++command) {
      options.addAll(List.of("--fault", command + ":module=6"));
    }
    try (SimulatedReader simulator = new SimulatedReader(options.toArray(new String[0]));
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(2, Hex.bytes("A0 A1 A2 A3 A4 A5")));
      reader.decrement(10, 30);
      NoReplyException lost = assertThrows(NoReplyException.class, () -> reader.transfer(10));
      assertEquals("transfer(10): a reply that belongs to another command or module",
          lost.getMessage());
      assertEquals(0L, Files.readAllLines(trace).stream().filter(l -> l.contains(WRITE)).count(),
          "no write went out");
    }
  }
}
