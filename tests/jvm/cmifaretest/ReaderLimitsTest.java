package cmifaretest;

import static cmifaretest.SimulatedReader.withReader;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import android.zarn.Mad;
import android.zarn.MifareClassicReader;
import cmifaretest.SimulatedReader.ReaderBody;
import java.io.ByteArrayOutputStream;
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
import org.junit.jupiter.params.provider.ValueSource;

/**
 * MifareClassicReader at the edges of what a card holds: a seek the module refuses, values at the
 * ends of the signed 32-bit range, and the NFC Forum layout of each card size, checked in the
 * simulator's card image.
 */
final class ReaderLimitsTest {
  private static final byte[] KEY_B = Hex.bytes("B0 B1 B2 B3 B4 B5");

  /**
   * A factory-fresh 1K card image in {@code folder}, block 0 beginning with {@code blockZero}, with
   * the value 7 at address 1 in block 1.
   */
  private static Path cardWithAValueInBlockOne(Path folder, String blockZero) throws IOException {
    byte[] card = new byte[1024];
    for (int sector = 0; sector < 16; ++sector) {
      System.arraycopy(Hex.bytes("FF FF FF FF FF FF FF 07 80 69 FF FF FF FF FF FF"), 0, card,
          (sector * 4 + 3) * 16, 16);
    }
    System.arraycopy(Hex.bytes(blockZero), 0, card, 0, 8);
    System.arraycopy(Hex.bytes("07000000 F8FFFFFF 07000000 01FE01FE"), 0, card, 16, 16);
    Path dump = folder.resolve("card.bin");
    Files.write(dump, card);
    return dump;
  }

  /** The commands {@code body} sends, counted in the simulator's trace. */
  private static int commandsSent(List<String> options, Path folder, ReaderBody body) throws Exception {
    return commandsSent(MifareClassicReader.SIZE_1K, options, folder, body);
  }

  private static int commandsSent(int size, List<String> options, Path folder, ReaderBody body)
      throws Exception {
    Path trace = folder.resolve("trace.txt");
    List<String> traced = new ArrayList<>(options);
    traced.addAll(List.of("--trace", trace.toString()));
    withReader(size, traced, body);
    return (int) Files.readAllLines(trace).stream().filter(line -> line.contains(" cmd ")).count();
  }

  static Stream<Arguments> refusedSeeks() {
    return Stream.of(
        Arguments.of("result=0", "no card"),
        Arguments.of("result=2", "a refusal"),
        Arguments.of("result=0xFF", "a refusal"));
  }

  @ParameterizedTest(name = "{0}: {1}")
  @MethodSource("refusedSeeks")
  void aSeekTheModuleRefusesFindsNoCard(String fault, String what, @TempDir Path folder)
      throws Exception {
    Path dump = cardWithAValueInBlockOne(folder, "A1 B2 C3 D4 04 08 04 00");
    ReaderBody cardKnown = reader -> {
      assertArrayEquals(Hex.bytes("A1 B2 C3 D4"), reader.findCard(), what);
      assertTrue(reader.authenticateSectorWithKeyA(0, MifareClassicReader.KEY_DEFAULT), what);
      reader.readBlock(0);
      assertEquals(MifareClassicReader.SIZE_1K, reader.getDetectedSize(), what);
      reader.restore(1);
    };
    int seek = commandsSent(List.of("--dump", dump.toString()), folder, cardKnown) + 1;
    withReader(MifareClassicReader.SIZE_1K,
        List.of("--dump", dump.toString(), "--fault", seek + ":" + fault), reader -> {
          cardKnown.run(reader);
          assertNull(reader.findCard(), what);
          assertEquals(0, reader.getDetectedSize(), what + ": no card, no size");
          IOException empty = assertThrows(IOException.class, () -> reader.transfer(2), what);
          assertEquals("transfer(2): the transfer buffer is empty: increment, decrement or "
              + "restore first", empty.getMessage(), what + ": the card's buffer left with it");
          assertArrayEquals(Hex.bytes("A1 B2 C3 D4"), reader.findCard(), what + ": found again");
          assertTrue(reader.authenticateSectorWithKeyA(0, MifareClassicReader.KEY_DEFAULT), what);
          assertArrayEquals(Hex.bytes("07000000 F8FFFFFF 07000000 01FE01FE"), reader.readBlock(1),
              what);
        });
  }

  // Block 0 of a card with a 4-byte UID: the UID, its check byte, the SAK, the ATQA. The last: the
  // Mini's SAK where a 7-byte UID has it, not this card's.
  @ParameterizedTest(name = "{0}")
  @ValueSource(strings = {"A1 B2 C3 D4 04 00 04 00", "A1 B2 C3 D4 04 20 04 00",
      "A1 B2 C3 D4 04 88 04 00", "A1 B2 C3 D4 04 00 04 09"})
  void aBlockZeroOfNoTypeKnownShowsNoSize(String blockZero, @TempDir Path folder)
      throws Exception {
    Path dump = cardWithAValueInBlockOne(folder, blockZero);
    withReader(MifareClassicReader.SIZE_1K, List.of("--dump", dump.toString()), reader -> {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(0, MifareClassicReader.KEY_DEFAULT));
      reader.readBlock(0);
      assertEquals(0, reader.getDetectedSize(), blockZero);
    });
  }

  @Test
  void aPortThatFailsToOpenIsNotHeldOpen(@TempDir Path folder) throws Exception {
    // A node that is no terminal: the port opens, then its attributes cannot be read.
    Path notATerminal = Files.createFile(folder.resolve("not-a-terminal")).toRealPath();
    Path node = Path.of(System.getProperty("cmifare.node"));
    Files.deleteIfExists(node);
    Files.createSymbolicLink(node, notATerminal);
    try {
      IOException refused = assertThrows(
          IOException.class, () -> MifareClassicReader.open(MifareClassicReader.SIZE_1K));
      assertEquals("cannot open the reader's port /dev/ttyMT2", refused.getMessage());
      try (Stream<Path> descriptors = Files.list(Path.of("/proc/self/fd"))) {
        assertFalse(descriptors.anyMatch(fd -> notATerminal.equals(target(fd))),
            "the node is still open");
      }
    } finally {
      Files.delete(node);
    }
  }

  private static Path target(Path descriptor) {
    try {
      return Files.readSymbolicLink(descriptor);
    } catch (IOException gone) {  // the descriptor of the listing itself, closed since
      return null;
    }
  }

  /** A call of the reader that names a sector or a block. */
  interface Call {
    void run(MifareClassicReader reader, int where) throws Exception;
  }

  /** Every call that names a sector, then every one that names a block. */
  private static final Call[] SECTOR_CALLS = {
    (reader, sector) -> reader.authenticateSectorWithKeyA(sector, MifareClassicReader.KEY_DEFAULT),
    (reader, sector) -> reader.authenticateSectorWithKeyB(sector, MifareClassicReader.KEY_DEFAULT),
    (reader, sector) -> reader.readSector(sector),
  };
  private static final Call[] BLOCK_CALLS = {
    (reader, block) -> reader.readBlock(block),
    (reader, block) -> reader.writeBlock(block, new byte[16]),
    (reader, block) -> reader.increment(block, 1),
    (reader, block) -> reader.decrement(block, 1),
    (reader, block) -> reader.restore(block),
    (reader, block) -> reader.transfer(block),
  };

  static Stream<Arguments> cardSizes() {
    return Stream.of(
        Arguments.of(MifareClassicReader.SIZE_MINI, 5, 20),
        Arguments.of(MifareClassicReader.SIZE_1K, 16, 64),
        Arguments.of(MifareClassicReader.SIZE_2K, 32, 128),
        Arguments.of(MifareClassicReader.SIZE_4K, 40, 256));
  }

  @ParameterizedTest(name = "{0} bytes")
  @MethodSource("cardSizes")
  void aSectorOrBlockOutsideTheCardIsRefusedBeforeAnythingIsSent(int size, int sectors,
      int blocks, @TempDir Path folder) throws Exception {
    int sent = commandsSent(size, List.of(), folder, reader -> {
      for (int i = 0; i < SECTOR_CALLS.length; ++i) {
        for (int sector : new int[] {-1, sectors}) {
          int call = i;
          assertThrows(IndexOutOfBoundsException.class,
              () -> SECTOR_CALLS[call].run(reader, sector), "sector call " + i + ", " + sector);
        }
      }
      for (int i = 0; i < BLOCK_CALLS.length; ++i) {
        for (int block : new int[] {-1, blocks}) {
          int call = i;
          assertThrows(IndexOutOfBoundsException.class,
              () -> BLOCK_CALLS[call].run(reader, block), "block call " + i + ", " + block);
        }
      }
    });
    assertEquals(0, sent, "commands sent");
  }

  @Test
  void aClosedReaderRefusesEveryCallThatWouldTalkToTheModule(@TempDir Path folder)
      throws Exception {
    List<ReaderBody> calls = new ArrayList<>(List.of(
        MifareClassicReader::findCard,
        MifareClassicReader::readMad,
        MifareClassicReader::readNdefMessage,
        reader -> reader.writeNdefMessage(new byte[1]),
        reader -> reader.formatNdef(MifareClassicReader.KEY_DEFAULT)));
    for (Call call : SECTOR_CALLS) calls.add(reader -> call.run(reader, 1));
    for (Call call : BLOCK_CALLS) calls.add(reader -> call.run(reader, 5));
    int sent = commandsSent(List.of(), folder, reader -> {
      try (MifareClassicReader closed = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
        closed.close();
        for (int i = 0; i < calls.size(); ++i) {
          int call = i;
          IllegalStateException thrown = assertThrows(
              IllegalStateException.class, () -> calls.get(call).run(closed), "call " + i);
          assertEquals("the reader is closed", thrown.getMessage(), "call " + i);
        }
      }
      assertArrayEquals(Hex.bytes("A1 B2 C3 D4"), reader.findCard(), "the port stays open");
    });
    assertEquals(1, sent, "the seek alone sent");
  }

  @Test
  void theNfcForumCallsNeverReportWhatTheCardDidNotTake(@TempDir Path folder) throws Exception {
    // The module acknowledges every write and the card keeps none.
    Path dump = folder.resolve("card.bin");
    List<String> dropped = List.of("--dump", dump.toString(), "--fault-every", "1:nowrite");
    withReader(MifareClassicReader.SIZE_1K, dropped, reader -> {
      reader.findCard();
      IOException format = assertThrows(
          IOException.class, () -> reader.formatNdef(MifareClassicReader.KEY_DEFAULT));
      assertEquals("writeBlock(1): the card acknowledged the write but holds other data",
          format.getMessage());
    });
    withReader(MifareClassicReader.SIZE_1K, List.of("--dump", dump.toString()), reader -> {
      reader.findCard();
      reader.formatNdef(MifareClassicReader.KEY_DEFAULT);
    });
    withReader(MifareClassicReader.SIZE_1K, dropped, reader -> {
      reader.findCard();
      IOException write = assertThrows(
          IOException.class, () -> reader.writeNdefMessage(Hex.bytes("D1 01 01 54 21")));
      assertEquals("writeBlock(4): the card acknowledged the write but holds other data",
          write.getMessage());
      assertArrayEquals(new byte[0], reader.readNdefMessage(), "the empty message still");
    });
  }

  static Stream<Arguments> brokenMads() {
    return Stream.of(
        // the card, its size, the block whose first byte (a CRC) is changed, what readMad says
        Arguments.of("mini", MifareClassicReader.SIZE_MINI, 1, "readMad: the CRC of MAD v1 fails"),
        Arguments.of("2k", MifareClassicReader.SIZE_2K, 64, "readMad: the CRC of MAD v2 fails"));
  }

  @ParameterizedTest(name = "{0}: {3}")
  @MethodSource("brokenMads")
  void aMadWhoseCrcFailsIsRefused(String card, int size, int block, String refusal,
      @TempDir Path folder) throws Exception {
    Path dump = folder.resolve("card.bin");
    List<String> options = List.of("--card", card, "--dump", dump.toString());
    withReader(size, options, reader -> {
      reader.findCard();
      reader.formatNdef(MifareClassicReader.KEY_DEFAULT);
    });
    byte[] image = Files.readAllBytes(dump);
    image[block * 16] ^= 0x01;
    Files.write(dump, image);
    withReader(size, options, reader -> {
      reader.findCard();
      IOException refused = assertThrows(IOException.class, reader::readMad, card);
      assertEquals(refusal, refused.getMessage(), card);
    });
  }

  @Test
  void aRefusalByTheCardEmptiesTheTransferBuffer(@TempDir Path folder) throws Exception {
    // Sector 0 written by key B alone (78 77 88), opened here with key A.
    Path dump = cardWithAValueInBlockOne(folder, "A1 B2 C3 D4 04 08 04 00");
    byte[] card = Files.readAllBytes(dump);
    System.arraycopy(Hex.bytes("FF FF FF FF FF FF 78 77 88 69 B0 B1 B2 B3 B4 B5"), 0, card, 48, 16);
    Files.write(dump, card);
    withReader(MifareClassicReader.SIZE_1K, List.of("--dump", dump.toString()), reader -> {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(0, MifareClassicReader.KEY_DEFAULT));
      reader.restore(1);
      IOException refused =
          assertThrows(IOException.class, () -> reader.writeBlock(2, new byte[16]));
      assertEquals("writeBlock(2) refused by the card", refused.getMessage());
      IOException empty = assertThrows(IOException.class, () -> reader.transfer(1));
      assertEquals("transfer(1): the transfer buffer is empty: increment, decrement or restore "
          + "first", empty.getMessage());
    });
  }

  @Test
  void formatNdefNeverReportsATrailerTheCardDidNotKeep(@TempDir Path folder) throws Exception {
    // Which command writes sector 0's trailer (block 3), from a trace of the same format.
    Path trace = folder.resolve("trace.txt");
    List<String> formatted = List.of("--dump", folder.resolve("formatted.bin").toString(),
        "--trace", trace.toString());
    withReader(MifareClassicReader.SIZE_1K, formatted, reader -> {
      reader.findCard();
      reader.formatNdef(MifareClassicReader.KEY_DEFAULT);
    });
    List<String> commands = new ArrayList<>();
    for (String line : Files.readAllLines(trace)) {
      if (line.contains(" cmd ")) commands.add(line);
    }
    int trailerWrite = 1;
    while (!commands.get(trailerWrite - 1).contains(" 05 00 FF 36 03 ")) ++trailerWrite;
    List<String> dropped = List.of("--dump", folder.resolve("card.bin").toString(), "--fault",
        trailerWrite + ":nowrite");
    withReader(MifareClassicReader.SIZE_1K, dropped, reader -> {
      reader.findCard();
      IOException kept = assertThrows(
          IOException.class, () -> reader.formatNdef(MifareClassicReader.KEY_DEFAULT));
      assertTrue(kept.getMessage().startsWith(
          "writeBlock(3): the card acknowledged the trailer but "), kept.getMessage());
    });
  }

  static Stream<Arguments> valueLimits() {
    String max = "FFFFFF7F 00000080 FFFFFF7F 05FA05FA";
    String min = "00000080 FFFFFF7F 00000080 05FA05FA";
    String minPlusOne = "01000080 FEFFFF7F 01000080 05FA05FA";
    String decrementOverflow = "decrement(5): -2147483649 leaves the signed 32-bit range";
    String incrementOverflow = "increment(5): 2147483648 leaves the signed 32-bit range";
    return Stream.of(
        // the operation, block 5 before, the operand, block 5 after the transfer or the refusal
        Arguments.of("decrement", minPlusOne, 1, min, null),
        Arguments.of("decrement", min, 1, null, decrementOverflow),
        Arguments.of("decrement", "FEFFFFFF 01000000 FEFFFFFF 05FA05FA", Integer.MAX_VALUE, null,
            decrementOverflow),
        Arguments.of("decrement", "00000000 FFFFFFFF 00000000 05FA05FA", Integer.MAX_VALUE,
            minPlusOne, null),
        Arguments.of("increment", "FEFFFF7F 01000080 FEFFFF7F 05FA05FA", 1, max, null),
        Arguments.of("increment", max, 1, null, incrementOverflow),
        Arguments.of("increment", "01000000 FEFFFFFF 01000000 05FA05FA", Integer.MAX_VALUE, null,
            incrementOverflow),
        Arguments.of("increment", min, Integer.MAX_VALUE, "FFFFFFFF 00000000 FFFFFFFF 05FA05FA",
            null));
  }

  @ParameterizedTest(name = "{0} {2} from {1}")
  @MethodSource("valueLimits")
  void valuesStopAtTheEndsOfTheSigned32BitRange(
      String operation, String before, int operand, String after, String refusal)
      throws Exception {
    String row = operation + " " + operand + " from " + before;
    withReader(MifareClassicReader.SIZE_1K, List.of(), reader -> {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      reader.writeBlock(5, Hex.bytes(before));
      ReaderBody apply = r -> {
        if (operation.equals("increment")) {
          r.increment(5, operand);
        } else {
          r.decrement(5, operand);
        }
      };
      if (refusal == null) {
        apply.run(reader);
        reader.transfer(5);
        assertArrayEquals(Hex.bytes(after), reader.readBlock(5), row);
        return;
      }
      IOException thrown = assertThrows(IOException.class, () -> apply.run(reader), row);
      assertEquals(refusal, thrown.getMessage(), row);
      assertThrows(IOException.class, () -> reader.transfer(5), row + ": nothing to transfer");
      assertArrayEquals(Hex.bytes(before), reader.readBlock(5), row + ": nothing written");
    });
  }

  private static int[] range(int first, int last) {
    int[] all = new int[last - first + 1];
    for (int i = 0; i < all.length; ++i) all[i] = first + i;
    return all;
  }

  private static int[] concat(int[] a, int[] b) {
    int[] all = Arrays.copyOf(a, a.length + b.length);
    System.arraycopy(b, 0, all, a.length, b.length);
    return all;
  }

  private static boolean contains(int[] sectors, int sector) {
    return Arrays.stream(sectors).anyMatch(one -> one == sector);
  }

  static Stream<Arguments> ndefLayouts() {
    String ndef15 = "03 E1 ".repeat(15);
    String madV1 = "14 01 " + ndef15;
    return Stream.of(
        // the card, its size and sectors, MAD v1 (blocks 1, 2), the general purpose byte, MAD v2
        // (blocks 64 to 66), the NDEF sectors, those past the card's end (AID 0005), the room the
        // NDEF sectors hold, the header of a message that fills it
        Arguments.of("mini", MifareClassicReader.SIZE_MINI, 5,
            "B4 01 03 E1 03 E1 03 E1 03 E1 " + "05 00 ".repeat(11), "C1", null, range(1, 4),
            range(5, 15), 192, "03 BE"),
        Arguments.of("1k", MifareClassicReader.SIZE_1K, 16, madV1, "C1", null, range(1, 15),
            new int[0], 720, "03 FF 02 CC"),
        Arguments.of("2k", MifareClassicReader.SIZE_2K, 32, madV1, "C2",
            "8F 00 " + ndef15 + "05 00 ".repeat(8), concat(range(1, 15), range(17, 31)),
            range(32, 39), 1440, "03 FF 05 9C"),
        Arguments.of("4k", MifareClassicReader.SIZE_4K, 40, madV1, "C2",
            "9E 00 " + "03 E1 ".repeat(23), concat(range(1, 15), range(17, 39)), new int[0], 3360,
            "03 FF 0D 1C"));
  }

  /** The blocks of the card image {@code dump} from {@code first}, {@code count} of them. */
  private static byte[] blocks(Path dump, int first, int count) throws IOException {
    return Arrays.copyOfRange(Files.readAllBytes(dump), first * 16, (first + count) * 16);
  }

  /** The first block of {@code sector} and its count of blocks, as the data sheet lays them. */
  private static int[] sectorBlocks(int sector) {
    return sector < 32 ? new int[] {sector * 4, 4} : new int[] {128 + (sector - 32) * 16, 16};
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("ndefLayouts")
  void formatNdefNamesOnlyTheCardsOwnSectors(String card, int size, int sectors, String madV1,
      String purpose, String madV2, int[] ndefSectors, int[] beyond, int room, String fullHeader,
      @TempDir Path folder) throws Exception {
    Path dump = folder.resolve("card.bin");
    withReader(size, List.of("--card", card, "--dump", dump.toString()), reader -> {
      reader.findCard();
      reader.formatNdef(KEY_B);
      assertArrayEquals(Hex.bytes(madV1), blocks(dump, 1, 2), card + ": MAD v1");
      if (madV2 != null) {
        assertArrayEquals(Hex.bytes(madV2), blocks(dump, 64, 3), card + ": MAD v2");
      }
      String keyB = Hex.of(KEY_B);
      for (int sector = 0; sector < sectors; ++sector) {
        int[] layout = sectorBlocks(sector);
        boolean mad = sector == 0 || (sector == 16 && madV2 != null);
        String trailer = mad ? "A0 A1 A2 A3 A4 A5 78 77 88 " + purpose + " " + keyB
                             : "D3 F7 D3 F7 D3 F7 7F 07 88 40 " + keyB;
        assertEquals(trailer, Hex.of(blocks(dump, layout[0] + layout[1] - 1, 1)),
            card + ": the trailer of sector " + sector);
      }
      assertArrayEquals(Hex.bytes("03 00 FE 00 00 00 00 00 00 00 00 00 00 00 00 00"),
          blocks(dump, 4, 1), card + ": an empty message");

      Mad read = reader.readMad();
      assertArrayEquals(ndefSectors, read.sectorsOf(Mad.AID_NDEF), card);
      assertArrayEquals(beyond, read.sectorsOf(0x0005), card + ": past the card's end");
      assertArrayEquals(new int[0], read.sectorsOf(0), card + ": no sector of the directory free");
      for (int sector = -1; sector <= 40; ++sector) {
        int aid = contains(ndefSectors, sector) ? Mad.AID_NDEF : contains(beyond, sector) ? 5 : 0;
        assertEquals(aid, read.aidOf(sector), card + ": the AID of sector " + sector);
      }
      assertArrayEquals(new byte[0], reader.readNdefMessage(), card);

      byte[] header = Hex.bytes(fullHeader);
      byte[] message = new byte[room - header.length];
      for (int i = 0; i < message.length; ++i) message[i] = (byte) (i * 7 + 1);
      reader.writeNdefMessage(message);
      ByteArrayOutputStream stored = new ByteArrayOutputStream();
      for (int sector : ndefSectors) {
        int[] layout = sectorBlocks(sector);
        stored.write(blocks(dump, layout[0], layout[1] - 1));
      }
      ByteArrayOutputStream expected = new ByteArrayOutputStream();
      expected.write(header);
      expected.write(message);
      assertArrayEquals(expected.toByteArray(), stored.toByteArray(),
          card + ": the message's TLV fills the NDEF sectors in order, no terminator");
      assertArrayEquals(message, reader.readNdefMessage(), card);

      IOException large = assertThrows(IOException.class,
          () -> reader.writeNdefMessage(Arrays.copyOf(message, message.length + 1)), card);
      assertEquals("writeNdefMessage: a message of " + (message.length + 1) + " bytes does not "
          + "fit in the " + room + " bytes of the NDEF sectors", large.getMessage(), card);
      assertArrayEquals(Hex.bytes(madV1), blocks(dump, 1, 2), card + ": MAD v1 untouched");
      if (madV2 != null) {
        assertArrayEquals(Hex.bytes(madV2), blocks(dump, 64, 3), card + ": MAD v2 untouched");
      }
    });
  }
}
