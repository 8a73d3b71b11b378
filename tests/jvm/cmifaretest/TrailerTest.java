package cmifaretest;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import android.zarn.MifareClassicReader;
import android.zarn.MifareClassicReader.Allow;
import java.io.IOException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * writeBlock of a trailer reads it back with the key its new access bits let open the sector, on
 * a card that stores it and on one that acknowledges it and stores nothing (the simulator's
 * {@code nowrite} fault on the write).
 */
final class TrailerTest {
  private static final String OWN_KEYS = "A0 A1 A2 A3 A4 A5 78 77 88 69 B0 B1 B2 B3 B4 B5";
  private static final String HOLDS =
      "writeBlock(%d): the card acknowledged the trailer but holds ";
  private static final String NEW_KEY_REFUSED =
      "writeBlock(%d): the card acknowledged the trailer but does not take its new key: it holds "
          + "another trailer";

  static Stream<Arguments> trailers() {
    String keyB = "B0 B1 B2 B3 B4 B5";
    return Stream.of(
        // what, the sector's trailer before (null: factory), the key that opens it ("A:" or "B:"),
        // the trailer written, what it reads back as when stored, the message when not stored
        Arguments.of("new access bits", null, "A:FF FF FF FF FF FF",
            "FF FF FF FF FF FF 78 77 88 69 FF FF FF FF FF FF",
            "00 00 00 00 00 00 78 77 88 69 00 00 00 00 00 00",
            String.format(HOLDS, 7) + "00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF, where "
                + "00 00 00 00 00 00 78 77 88 69 00 00 00 00 00 00 was to read back"),
        Arguments.of("a new key A", null, "A:FF FF FF FF FF FF",
            "A0 A1 A2 A3 A4 A5 FF 07 80 69 FF FF FF FF FF FF",
            "00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF", String.format(NEW_KEY_REFUSED, 7)),
        Arguments.of("a new key B that key A reads", null, "A:FF FF FF FF FF FF",
            "FF FF FF FF FF FF FF 07 80 69 " + keyB, "00 00 00 00 00 00 FF 07 80 69 " + keyB,
            String.format(HOLDS, 7) + "00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF, where "
                + "00 00 00 00 00 00 FF 07 80 69 " + keyB + " was to read back"),
        Arguments.of("a new user byte", null, "A:FF FF FF FF FF FF",
            "FF FF FF FF FF FF FF 07 80 42 FF FF FF FF FF FF",
            "00 00 00 00 00 00 FF 07 80 42 FF FF FF FF FF FF",
            String.format(HOLDS, 7) + "00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF, where "
                + "00 00 00 00 00 00 FF 07 80 42 FF FF FF FF FF FF was to read back"),
        // Trailer code 111: nothing of the trailer may ever be written again, and still key A
        // (as every code lets it) reads the access bits back.
        Arguments.of("the access bits that lock the trailer", null, "A:FF FF FF FF FF FF",
            "FF FF FF FF FF FF 77 87 88 69 FF FF FF FF FF FF",
            "00 00 00 00 00 00 77 87 88 69 00 00 00 00 00 00",
            String.format(HOLDS, 7) + "00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF, where "
                + "00 00 00 00 00 00 77 87 88 69 00 00 00 00 00 00 was to read back"),
        // Opened with key B, which stays secret: read back with the new key B.
        Arguments.of("a new key B, with key B", OWN_KEYS, "B:" + keyB,
            "A0 A1 A2 A3 A4 A5 78 77 88 69 C0 C1 C2 C3 C4 C5",
            "00 00 00 00 00 00 78 77 88 69 00 00 00 00 00 00", String.format(NEW_KEY_REFUSED, 11)),
        // Opened with key B, which the new bits make readable: read back with key A.
        Arguments.of("bits that make key B readable, with key B", OWN_KEYS, "B:" + keyB,
            "A0 A1 A2 A3 A4 A5 FF 07 80 69 C0 C1 C2 C3 C4 C5",
            "00 00 00 00 00 00 FF 07 80 69 C0 C1 C2 C3 C4 C5",
            String.format(HOLDS, 11) + "00 00 00 00 00 00 78 77 88 69 00 00 00 00 00 00, where "
                + "00 00 00 00 00 00 FF 07 80 69 C0 C1 C2 C3 C4 C5 was to read back"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("trailers")
  void aTrailerIsReadBackWithTheKeyItsNewBitsLetReadIt(String what, String before, String key,
      String trailer, String readBack, String notStored, @TempDir Path folder) throws Exception {
    int sector = before == null ? 1 : 2, block = sector * 4 + 3;
    CardImage card = new CardImage();
    if (before != null) card.block(block, before);
    Path dump = card.in(folder);
    for (boolean stored : new boolean[] {true, false}) {
      String row = what + (stored ? ", stored" : ", not stored");
      List<String> options = new ArrayList<>(List.of("--dump", dump.toString()));
      if (!stored) options.addAll(List.of("--fault", "3:nowrite"));  // seek, authentication, write
      try (SimulatedReader simulator = new SimulatedReader(options.toArray(new String[0]));
           MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
        reader.findCard();
        byte[] bytes = Hex.bytes(key.substring(2));
        assertTrue(key.startsWith("B:") ? reader.authenticateSectorWithKeyB(sector, bytes)
                                        : reader.authenticateSectorWithKeyA(sector, bytes), row);
        if (stored) {
          reader.writeBlock(block, Hex.bytes(trailer), Allow.IRREVERSIBLE);
          assertArrayEquals(Hex.bytes(readBack), reader.readBlock(block), row);
        } else {
          IOException refused = assertThrows(IOException.class,
              () -> reader.writeBlock(block, Hex.bytes(trailer), Allow.IRREVERSIBLE), row);
          assertEquals(notStored, refused.getMessage(), row);
        }
      }
      card.in(folder);  // the stored trailer undone for the next run
    }
  }

  @Test
  void formatNdefReadsEachTrailerBack(@TempDir Path folder) throws Exception {
    // Seek; in sector 0 an authentication, blocks 1 and 2 each written, read back and proven;
    // then the trailer, the ninth command.
    try (SimulatedReader simulator = new SimulatedReader("--fault", "9:nowrite");
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      reader.findCard();
      IOException refused = assertThrows(IOException.class,
          () -> reader.formatNdef(Hex.bytes("B0 B1 B2 B3 B4 B5")));
      assertEquals(String.format(NEW_KEY_REFUSED, 3), refused.getMessage());
    }
  }
}
