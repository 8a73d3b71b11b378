package cmifaretest;

import static cmifaretest.SimulatedReader.withReader;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import android.zarn.AccessConditions;
import android.zarn.CardLostException;
import android.zarn.Mad;
import android.zarn.MifareClassicReader;
import android.zarn.MifareClassicReader.Allow;
import android.zarn.NoReplyException;
import android.zarn.ValueBlock;
import cmifaretest.SimulatedReader.ReaderBody;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** MifareClassicReader against the simulated card, in a real VM with -Xcheck:jni. */
final class ReaderTest {
  private static final byte[] KEY_A = Hex.bytes("A0 A1 A2 A3 A4 A5");
  private static final byte[] KEY_B = Hex.bytes("B0 B1 B2 B3 B4 B5");

  /**
   * A 1K card image: factory-fresh, but sector 2 with keys A0.. and B0.. and access bits 78 77 88
   * (data read with either key, written with key B only).
   */
  private static Path cardWithOwnKeys() throws IOException {
    return cardWithTrailer(11, "A0 A1 A2 A3 A4 A5 78 77 88 69 B0 B1 B2 B3 B4 B5");
  }

  /** A factory-fresh 1K card image in a temporary file, with {@code trailer} in block {@code at}. */
  private static Path cardWithTrailer(int at, String trailer) throws IOException {
    byte[] card = new byte[1024];
    byte[] fresh = Hex.bytes("FF FF FF FF FF FF FF 07 80 69 FF FF FF FF FF FF");
    for (int sector = 0; sector < 16; ++sector) {
      System.arraycopy(fresh, 0, card, (sector * 4 + 3) * 16, 16);
    }
    System.arraycopy(Hex.bytes("A1 B2 C3 D4 04 08 04 00"), 0, card, 0, 8);
    System.arraycopy(Hex.bytes(trailer), 0, card, at * 16, 16);
    Path dump = Files.createTempFile("cmifare-reader", ".bin");
    Files.write(dump, card);
    return dump;
  }

  static Stream<Arguments> geometry() {
    return Stream.of(
        // size, sectors, blocks, {sector, blocks in it, first block}, {block, its sector}
        Arguments.of(MifareClassicReader.SIZE_MINI, 5, 20, new int[] {4, 4, 16}, new int[] {19, 4}),
        Arguments.of(MifareClassicReader.SIZE_1K, 16, 64, new int[] {15, 4, 60}, new int[] {7, 1}),
        Arguments.of(MifareClassicReader.SIZE_2K, 32, 128, new int[] {31, 4, 124}, new int[] {127, 31}),
        Arguments.of(MifareClassicReader.SIZE_4K, 40, 256, new int[] {32, 16, 128}, new int[] {143, 32}),
        Arguments.of(MifareClassicReader.SIZE_4K, 40, 256, new int[] {39, 16, 240}, new int[] {255, 39}));
  }

  @ParameterizedTest(name = "{0} bytes")
  @MethodSource("geometry")
  void geometryWithoutTraffic(int size, int sectors, int blocks, int[] sector, int[] block)
      throws Exception {
    withReader(size, List.of(), reader -> {
      String row = size + " bytes";
      assertEquals(size, reader.getSize(), row);
      assertEquals(sectors, reader.getSectorCount(), row);
      assertEquals(blocks, reader.getBlockCount(), row);
      assertEquals(sector[1], reader.getBlockCountInSector(sector[0]), row);
      assertEquals(sector[2], reader.sectorToBlock(sector[0]), row);
      assertEquals(block[1], reader.blockToSector(block[0]), row);
      assertThrows(IndexOutOfBoundsException.class, () -> reader.sectorToBlock(sectors), row);
      assertThrows(IndexOutOfBoundsException.class, () -> reader.getBlockCountInSector(-1), row);
      assertThrows(IndexOutOfBoundsException.class, () -> reader.blockToSector(blocks), row);
      assertThrows(IndexOutOfBoundsException.class, () -> reader.readBlock(blocks), row);
    });
  }

  @Test
  void lifeCycleAndItsErrors() throws Exception {
    assertThrows(IllegalArgumentException.class, () -> MifareClassicReader.open(1000));
    Files.deleteIfExists(Path.of(System.getProperty("cmifare.node")));
    IOException noPort =
        assertThrows(IOException.class, () -> MifareClassicReader.open(MifareClassicReader.SIZE_1K));
    assertEquals("cannot open the reader's port /dev/ttyMT2", noPort.getMessage());

    withReader(MifareClassicReader.SIZE_1K, List.of(), reader -> {
      assertTrue(reader.isOpen());
      MifareClassicReader second = MifareClassicReader.open(MifareClassicReader.SIZE_4K);
      second.close();
      second.close();
      assertFalse(second.isOpen());
      assertThrows(IllegalStateException.class, second::findCard);
      assertArrayEquals(Hex.bytes("A1 B2 C3 D4"), reader.findCard(), "the port stays open");
      reader.close();
      assertFalse(reader.isOpen());
      assertThrows(IllegalStateException.class, () -> reader.readBlock(4));
    });
  }

  @Test
  void findCardAsksForEachUidLength() throws Exception {
    withReader(MifareClassicReader.SIZE_1K, List.of("--uid", "04112233445566"), reader -> {
      assertArrayEquals(Hex.bytes("04 11 22 33 44 55 66"), reader.findCard());
    });
    withReader(MifareClassicReader.SIZE_1K, List.of("--no-card"), reader -> {
      assertNull(reader.findCard());
      CardLostException lost =
          assertThrows(CardLostException.class,
              () -> reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      assertEquals("the card has left the field", lost.getMessage());
    });
  }

  @Test
  void keyAKeyBAndARefusedKeyThenAWorkingOne() throws Exception {
    Path dump = cardWithOwnKeys();
    withReader(MifareClassicReader.SIZE_1K, List.of("--dump", dump.toString()), reader -> {
      assertArrayEquals(Hex.bytes("A1 B2 C3 D4"), reader.findCard());
      assertFalse(reader.authenticateSectorWithKeyA(2, MifareClassicReader.KEY_DEFAULT));
      assertTrue(reader.authenticateSectorWithKeyA(2, KEY_A), "selected again after the refusal");
      assertArrayEquals(new byte[16], reader.readBlock(8));
      byte[] data = Hex.bytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
      IOException refused = assertThrows(IOException.class, () -> reader.writeBlock(8, data));
      assertEquals("writeBlock(8) refused by the card", refused.getMessage());
      assertTrue(reader.authenticateSectorWithKeyB(2, KEY_B));
      reader.writeBlock(8, data);
      assertArrayEquals(data, reader.readBlock(8));
      byte[] trailer = reader.readBlock(11);
      assertArrayEquals(Hex.bytes("00 00 00 00 00 00 78 77 88 69 00 00 00 00 00 00"), trailer,
          "key A never reads back, and key B may not be read here");
      assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      assertFalse(reader.authenticateSectorWithKeyB(1, MifareClassicReader.KEY_DEFAULT),
          "key B of a factory-fresh sector may be read, so it is no key");
    });
    Files.delete(dump);
  }

  static Stream<Arguments> detectedSizes() {
    return Stream.of(
        // opened as, the simulator's card, what block 0 shows
        Arguments.of(MifareClassicReader.SIZE_1K, List.of("--card", "4k"), MifareClassicReader.SIZE_4K),
        Arguments.of(MifareClassicReader.SIZE_4K, List.of("--card", "mini"), MifareClassicReader.SIZE_MINI),
        Arguments.of(MifareClassicReader.SIZE_1K, List.of("--card", "2k", "--uid", "04112233445566"),
            MifareClassicReader.SIZE_2K),
        Arguments.of(MifareClassicReader.SIZE_2K, List.of("--card", "1k"), MifareClassicReader.SIZE_1K));
  }

  @ParameterizedTest(name = "{2} bytes opened as {0}")
  @MethodSource("detectedSizes")
  void blockZeroTellsTheCardsSizeWhateverOpenWasTold(int opened, List<String> card, int shown)
      throws Exception {
    withReader(opened, card, reader -> {
      assertEquals(0, reader.getDetectedSize(), "nothing read yet");
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(0, MifareClassicReader.KEY_DEFAULT));
      assertEquals(64, reader.readSector(0).length, "the data, whatever the size");
      assertEquals(shown, reader.getDetectedSize());
      assertEquals(opened, reader.getSize(), "open's size still governs");
      reader.findCard();
      assertEquals(0, reader.getDetectedSize(), "a card found anew is not known yet");
      reader.readBlock(0);
      assertEquals(shown, reader.getDetectedSize());
    });
  }

  @Test
  void incrementDecrementAndTransferOnTheSameCard() throws Exception {
    withReader(MifareClassicReader.SIZE_1K, List.of(), reader -> {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      reader.writeBlock(5, ValueBlock.encode(100, 5));
      reader.increment(5, 50);
      reader.transfer(5);
      assertArrayEquals(Hex.bytes("96000000 69FFFFFF 96000000 05FA05FA"), reader.readBlock(5));
      reader.decrement(5, 200);
      reader.transfer(6);  // the address stays that of the block the value came from
      assertArrayEquals(Hex.bytes("CEFFFFFF 31000000 CEFFFFFF 05FA05FA"), reader.readBlock(6));
      reader.restore(6);
      reader.transfer(4);
      assertEquals(-50, ValueBlock.decode(reader.readBlock(4)).value());

      IOException empty = assertThrows(IOException.class, () -> reader.transfer(4));
      assertEquals("transfer(4): the transfer buffer is empty: increment, decrement or restore "
          + "first", empty.getMessage());
      assertThrows(IllegalArgumentException.class, () -> reader.increment(5, -1));
      reader.writeBlock(5, ValueBlock.encode(Integer.MAX_VALUE, 5));
      IOException overflow = assertThrows(IOException.class, () -> reader.increment(5, 1));
      assertEquals("increment(5): 2147483648 leaves the signed 32-bit range",
          overflow.getMessage());
      reader.increment(5, 0);
      assertThrows(IOException.class, () -> reader.readBlock(8), "sector 2 never authenticated");
      assertThrows(IOException.class, () -> reader.transfer(5), "an exception clears it");
      reader.increment(5, 0);
      assertTrue(reader.authenticateSectorWithKeyA(2, MifareClassicReader.KEY_DEFAULT));
      assertThrows(IOException.class, () -> reader.transfer(8), "an authentication clears it");
      reader.restore(5);
      IOException outside = assertThrows(IOException.class, () -> reader.transfer(8));
      assertEquals("transfer(8): outside sector 1, where the value came from", outside.getMessage());
    });
  }

  @Test
  void valueOperationsNeedAValueBlock() throws Exception {
    withReader(MifareClassicReader.SIZE_1K, List.of(), reader -> {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      IOException none = assertThrows(IOException.class, () -> reader.decrement(4, 1));
      assertEquals("decrement(4): not a value block: bytes 4..7 are not the inverse of bytes 0..3",
          none.getMessage());
    });
  }

  static Stream<Arguments> ndefSizes() {
    return Stream.of(
        Arguments.of(MifareClassicReader.SIZE_1K, List.of(), 1, 15),
        Arguments.of(MifareClassicReader.SIZE_4K, List.of("--card", "4k"), 2, 38));
  }

  @ParameterizedTest(name = "{0} bytes")
  @MethodSource("ndefSizes")
  void formatNdefThenWriteAndReadAMessage(int size, List<String> card, int version, int sectors)
      throws Exception {
    withReader(size, card, reader -> {
      reader.findCard();
      reader.formatNdef(MifareClassicReader.KEY_DEFAULT);
      Mad mad = reader.readMad();
      assertEquals(version, mad.version());
      assertEquals(1, mad.publisherSector());
      assertEquals(Mad.AID_NDEF, mad.aidOf(1));
      assertEquals(sectors, mad.sectorsOf(Mad.AID_NDEF).length);
      assertArrayEquals(new byte[0], reader.readNdefMessage(), "an empty tag");
      byte[] uri = Hex.bytes("D1010C55046578616D706C652E636F6D");
      reader.writeNdefMessage(uri);
      assertArrayEquals(uri, reader.readNdefMessage());
      byte[] across = new byte[200];  // over several sectors and their trailers
      Arrays.fill(across, (byte) 0x5A);
      reader.writeNdefMessage(across);
      assertArrayEquals(across, reader.readNdefMessage());
      IOException large =
          assertThrows(IOException.class, () -> reader.writeNdefMessage(new byte[4000]));
      assertTrue(large.getMessage().startsWith("writeNdefMessage: a message of 4000 bytes does "
          + "not fit"), large.getMessage());
      assertArrayEquals(across, reader.readNdefMessage(), "nothing written");
    });
  }

  @Test
  void readWriteAndReadSectorWithCopiesOnlyOnEitherSide() throws Exception {
    withReader(MifareClassicReader.SIZE_4K, List.of("--card", "4k"), reader -> {
      reader.findCard();
      byte[] key = MifareClassicReader.KEY_DEFAULT.clone();
      assertTrue(reader.authenticateSectorWithKeyA(1, key));
      Arrays.fill(key, (byte) 0);  // the reader kept its own copy
      byte[] data = Hex.bytes("63 6D 69 66 61 72 65 20 72 65 61 64 65 72 21 21");
      byte[] handedIn = data.clone();
      reader.writeBlock(5, handedIn);
      Arrays.fill(handedIn, (byte) 0);
      assertTrue(reader.authenticateSectorWithKeyA(32, MifareClassicReader.KEY_DEFAULT));
      byte[] large = reader.readSector(32);
      assertEquals(256, large.length);
      assertArrayEquals(Hex.bytes("00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF"),
          Arrays.copyOfRange(large, 240, 256));
      byte[] read = reader.readBlock(5);  // sector 1 again, with the key it remembers
      assertArrayEquals(data, read);
      read[0] = 0;
      assertArrayEquals(data, reader.readBlock(5), "a new array every time");
      byte[] small = reader.readSector(1);
      assertArrayEquals(data, Arrays.copyOfRange(small, 16, 32));
      IOException never = assertThrows(IOException.class, () -> reader.readBlock(8));
      assertEquals("readBlock(8): sector 2 is not authenticated", never.getMessage());
      assertThrows(IllegalArgumentException.class, () -> reader.writeBlock(5, new byte[15]));
      assertThrows(IllegalArgumentException.class,
          () -> reader.authenticateSectorWithKeyA(1, new byte[5]));
    });
  }

  static Stream<Arguments> trailers() {
    return Stream.of(
        // access bits and user byte, what writeBlock says without and with Allow.IRREVERSIBLE
        Arguments.of("FF 07 80 69", null, null),
        Arguments.of("78 77 88 69", null, null),
        Arguments.of("7F 07 88 69", null, null),
        Arguments.of("08 77 8F 69", null, null),
        Arguments.of("FF 0F 80 69",
            "the access bits FF 0F 80 are inconsistent: they would block the sector for good",
            "the access bits FF 0F 80 are inconsistent: they would block the sector for good"),
        Arguments.of("00 00 00 00",
            "the access bits 00 00 00 are inconsistent: they would block the sector for good",
            "the access bits 00 00 00 are inconsistent: they would block the sector for good"),
        Arguments.of("FF 0F 00 69",
            "sector 1 trailer: the access bits could never be changed again "
                + "(Allow.IRREVERSIBLE to write it)",
            null),
        // Block 4 written by key B alone, which the new bits make readable:
        // no key, and key A may not change them back.
        Arguments.of("FE 1F 00 69",
            "sector 1 trailer: the access bits could never be changed again; block 4 could "
                + "never be written again (Allow.IRREVERSIBLE to write it)",
            null),
        // The same block, and read-only blocks, under bits that key A (001)
        // or key B (011) may change again.
        Arguments.of("FE 17 80 69", null, null),
        Arguments.of("08 70 FF 69", null, null));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("trailers")
  void trailerRules(String bits, String refusal, String refusalWhenAllowed) throws Exception {
    byte[] trailer = Hex.bytes("FF FF FF FF FF FF " + bits + " FF FF FF FF FF FF");
    for (boolean allowed : new boolean[] {false, true}) {
      String expected = allowed ? refusalWhenAllowed : refusal;
      withReader(MifareClassicReader.SIZE_1K, List.of(), reader -> {
        reader.findCard();
        assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
        Allow[] allow = allowed ? new Allow[] {Allow.IRREVERSIBLE} : new Allow[0];
        if (expected != null) {
          IllegalArgumentException thrown = assertThrows(IllegalArgumentException.class,
              () -> reader.writeBlock(7, trailer, allow), bits);
          assertEquals(expected, thrown.getMessage(), bits);
          assertArrayEquals(Hex.bytes("00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF"),
              reader.readBlock(7), bits + ": nothing written");
        } else {
          reader.writeBlock(7, trailer, allow);
        }
      });
    }
  }

  @Test
  void accessConditionsDecodeAndBuild() {
    byte[] transport = Hex.bytes("FF FF FF FF FF FF FF 07 80 69 FF FF FF FF FF FF");
    AccessConditions conditions = AccessConditions.fromTrailer(transport);
    assertEquals(AccessConditions.TRANSPORT, conditions);
    assertEquals("read AB; write AB; increment AB; decrement transfer restore AB",
        conditions.describe(0));
    assertEquals("write A by A; read/write ACCESS by A; read/write B by A", conditions.describe(3));
    assertTrue(conditions.isKeyBReadable());
    AccessConditions common = AccessConditions.of(4, 4, 4, 3, 0x69);
    assertArrayEquals(Hex.bytes("78 77 88 69"), common.toBytes());
    assertEquals("read AB; write B", common.describe(1));
    assertEquals(AccessConditions.Keys.KEY_B, common.writeAccessBits());
    assertEquals("", common.irreversible(1));
    assertArrayEquals(Hex.bytes("08 77 8F 00"), AccessConditions.of(6, 6, 6, 3, 0).toBytes());
    assertThrows(IllegalArgumentException.class, () -> AccessConditions.of(8, 0, 0, 0, 0));
    assertFalse(AccessConditions.isConsistent(
        Hex.bytes("FF FF FF FF FF FF FF 0F 80 69 FF FF FF FF FF FF")));
  }

  @Test
  void blockZeroOnlyWhenAllowed() throws Exception {
    withReader(MifareClassicReader.SIZE_1K, List.of(), reader -> {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(0, MifareClassicReader.KEY_DEFAULT));
      byte[] block0 = reader.readBlock(0);
      IllegalArgumentException refused =
          assertThrows(IllegalArgumentException.class, () -> reader.writeBlock(0, block0));
      assertEquals("block 0 is the manufacturer block: written only with Allow.BLOCK_ZERO",
          refused.getMessage());
      IOException readOnly =
          assertThrows(IOException.class, () -> reader.writeBlock(0, block0, Allow.BLOCK_ZERO));
      assertEquals("writeBlock(0) refused by the card", readOnly.getMessage());
    });
  }

  @Test
  void missingAndLateRepliesNeverShiftTheNextOne() throws Exception {
    // Commands: 1 seek, 2 verify, 3 read (no reply); the session selects and authenticates
    // again: 4 seek, 5 verify, 6 read (0.3 s after its window), and once more: 7 seek, 8 verify,
    // 9 read. The late reply is dropped while the line goes quiet.
    byte[] trailer = Hex.bytes("00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF");
    withReader(MifareClassicReader.SIZE_1K,
        List.of("--fault", "3:noreply", "--fault", "6:delay=1300"), reader -> {
          reader.findCard();
          assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
          int[] before = MifareClassicReader.getLineHealth();
          assertArrayEquals(new byte[16], reader.readBlock(4));
          assertArrayEquals(trailer, reader.readBlock(7), "the trailer, not the late reply");
          int[] after = MifareClassicReader.getLineHealth();
          assertEquals(2, after[0] - before[0], "two time-outs");
          assertEquals(2, after[5] - before[5], "two retries");
        });
    // Three missing replies in a row spend the retries.
    withReader(MifareClassicReader.SIZE_1K,
        List.of("--fault", "3:noreply", "--fault", "6:noreply", "--fault", "9:noreply"), reader -> {
          reader.findCard();
          assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
          NoReplyException missing = assertThrows(NoReplyException.class, () -> reader.readBlock(4));
          assertEquals("readBlock(4): no reply from the reader module within 1 s",
              missing.getMessage());
          assertArrayEquals(trailer, reader.readBlock(7));
        });
  }

  /** A 1K factory card whose data blocks each hold bytes of their own. */
  private static Path patternCard() throws IOException {
    byte[] card = new byte[1024];
    byte[] fresh = Hex.bytes("FF FF FF FF FF FF FF 07 80 69 FF FF FF FF FF FF");
    for (int block = 1; block < 64; ++block) {
      for (int i = 0; i < 16; ++i) card[block * 16 + i] = (byte) (block * 16 + i);
    }
    for (int sector = 0; sector < 16; ++sector) {
      System.arraycopy(fresh, 0, card, (sector * 4 + 3) * 16, 16);
    }
    System.arraycopy(Hex.bytes("A1 B2 C3 D4 04 08 04 00"), 0, card, 0, 8);
    Path dump = Files.createTempFile("cmifare-pattern", ".bin");
    Files.write(dump, card);
    return dump;
  }

  static Stream<Arguments> duplicatedReplies() {
    return Stream.of(Arguments.of("stale", 7), Arguments.of("twice", 9));
  }

  @ParameterizedTest(name = "{0} every {1}")
  @MethodSource("duplicatedReplies")
  void duplicatedRepliesNeverGiveAnotherBlocksData(String fault, int every) throws Exception {
    Path dump = patternCard();
    byte[] card = Files.readAllBytes(dump);
    withReader(MifareClassicReader.SIZE_1K,
        List.of("--dump", dump.toString(), "--fault-every", every + ":" + fault), reader -> {
          int[] before = MifareClassicReader.getLineHealth();
          assertArrayEquals(Hex.bytes("A1 B2 C3 D4"), reader.findCard());
          for (int sector = 0; sector < 8; ++sector) {
            assertTrue(reader.authenticateSectorWithKeyA(sector, MifareClassicReader.KEY_DEFAULT));
            for (int block = sector * 4; block < sector * 4 + 3; ++block) {
              assertArrayEquals(Arrays.copyOfRange(card, block * 16, block * 16 + 16),
                  reader.readBlock(block), fault + " every " + every + ", block " + block);
            }
          }
          assertTrue(MifareClassicReader.getLineHealth()[4] > before[4], "ambiguous replies seen");
        });
  }

  @Test
  void findCardNeverBuildsAUidFromAFailedSeek() throws Exception {
    withReader(MifareClassicReader.SIZE_1K, List.of("--fault", "1:status=2"), reader -> {
      assertArrayEquals(Hex.bytes("A1 B2 C3 D4"), reader.findCard());
    });
    withReader(MifareClassicReader.SIZE_1K,
        List.of("--fault", "1:badsum", "--fault", "2:badsum", "--fault", "3:badsum"), reader -> {
          NoReplyException corrupt = assertThrows(NoReplyException.class, reader::findCard);
          assertEquals("findCard: a corrupt reply (bad checksum or length) from the reader module",
              corrupt.getMessage());
        });
  }

  @Test
  void aTrailerWriteWhoseReplyWasLostLeavesTheSectorOpenWithItsNewKey() throws Exception {
    // 1 seek, 2 verify, 3 the trailer write, applied but unanswered; the session finds the new
    // key A opening the sector and the trailer holding what was written.
    byte[] trailer = Hex.bytes("A0 A1 A2 A3 A4 A5 FF 07 80 69 B0 B1 B2 B3 B4 B5");
    withReader(MifareClassicReader.SIZE_1K, List.of("--fault", "3:noreply"), reader -> {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      reader.writeBlock(7, trailer);
      assertArrayEquals(new byte[16], reader.readBlock(4));
      assertTrue(reader.authenticateSectorWithKeyA(1, KEY_A));
    });
  }

  @Test
  void aWriteTheModuleAcknowledgesButDropsThrows() throws Exception {
    withReader(MifareClassicReader.SIZE_1K, List.of("--fault-every", "1:nowrite"), reader -> {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      IOException dropped = assertThrows(IOException.class,
          () -> reader.writeBlock(4, Hex.bytes("44 44 44 44 44 44 44 44 44 44 44 44 44 44 44 44")));
      assertEquals("writeBlock(4): the card acknowledged the write but holds other data",
          dropped.getMessage());
      assertArrayEquals(new byte[16], reader.readBlock(4));
    });
  }

  @Test
  void aReadReplyShorterThanABlockIsNeverTakenForOne() throws Exception {
    // 1 seek, 2 verify, 3 the read; each retry selects, authenticates and reads again (6, 9).
    String shortReply = "raw=1E 00 11 05 00 01 35 01 11 22 33 44 55 66 77 88 "
        + Hex.checksum(Hex.bytes("1E 00 11 05 00 01 35 01 11 22 33 44 55 66 77 88"));
    withReader(MifareClassicReader.SIZE_1K, List.of("--fault", "3:" + shortReply), reader -> {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      assertArrayEquals(new byte[16], reader.readBlock(4), "the retry's whole block");
    });
    withReader(MifareClassicReader.SIZE_1K,
        List.of("--fault", "3:" + shortReply, "--fault", "6:" + shortReply, "--fault",
            "9:" + shortReply),
        reader -> {
          reader.findCard();
          assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
          NoReplyException corrupt = assertThrows(NoReplyException.class, () -> reader.readBlock(4));
          assertEquals("readBlock(4): a corrupt reply (bad checksum or length) from the reader "
              + "module", corrupt.getMessage());
        });
  }

  static Stream<Arguments> trailersThatChangeBothKeys() {
    return Stream.of(
        // the trailer before, the key that writes (key B?), the trailer written
        Arguments.of("FF FF FF FF FF FF FF 07 80 69 FF FF FF FF FF FF", false,
            "A1 A1 A1 A1 A1 A1 FF 07 80 69 B2 B2 B2 B2 B2 B2"),
        Arguments.of("A0 A1 A2 A3 A4 A5 7F 07 88 69 B0 B1 B2 B3 B4 B5", true,
            "A1 A1 A1 A1 A1 A1 7F 07 88 69 B2 B2 B2 B2 B2 B2"));
  }

  @ParameterizedTest(name = "{2}")
  @MethodSource("trailersThatChangeBothKeys")
  void aSectorWhoseKeysChangedOpensWithTheNewKeyLater(String before, boolean keyB, String written)
      throws Exception {
    Path dump = cardWithTrailer(7, before);
    withReader(MifareClassicReader.SIZE_1K, List.of("--dump", dump.toString()), reader -> {
      reader.findCard();
      byte[] key = Arrays.copyOfRange(Hex.bytes(before), keyB ? 10 : 0, keyB ? 16 : 6);
      assertTrue(keyB ? reader.authenticateSectorWithKeyB(1, key)
                      : reader.authenticateSectorWithKeyA(1, key));
      reader.writeBlock(7, Hex.bytes(written));
      assertTrue(reader.authenticateSectorWithKeyA(2, MifareClassicReader.KEY_DEFAULT));
      reader.readBlock(8);
      assertArrayEquals(new byte[16], reader.readBlock(4), "sector 1 again, with its new key");
    });
    byte[] saved = Files.readAllBytes(dump);
    assertArrayEquals(Hex.bytes(written), Arrays.copyOfRange(saved, 7 * 16, 8 * 16));
    Files.delete(dump);
  }

  @Test
  void anotherCardFoundForgetsTheKeysOfTheOneBefore() throws Exception {
    String otherUid = "raw=1E 00 0D 05 00 01 30 01 11 22 33 44 " + Hex.checksum(
        Hex.bytes("1E 00 0D 05 00 01 30 01 11 22 33 44"));
    withReader(MifareClassicReader.SIZE_1K, List.of("--fault", "3:" + otherUid), reader -> {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      assertArrayEquals(Hex.bytes("11 22 33 44"), reader.findCard());
      IOException noKey = assertThrows(IOException.class, () -> reader.readBlock(4));
      assertEquals("readBlock(4): sector 1 is not authenticated", noKey.getMessage());
    });
  }

  @Test
  void aCmifareCallInBetweenMakesTheSessionSelectAgain() throws Exception {
    // A raw seek ends the module's authentication behind the reader's back.
    withReader(MifareClassicReader.SIZE_1K, List.of(), reader -> {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      assertEquals(1, new android.zarn.Cmifare().seek(new byte[10]));
      assertArrayEquals(new byte[16], reader.readBlock(4));
    });
  }

  @Test
  void cardThatLeftOrChangedIsLost() throws Exception {
    // The third command, a seek after a refused key, finds no card; the sixth, another UID.
    String otherUid = "raw=1E 00 0D 05 00 01 30 01 11 22 33 44 " + Hex.checksum(
        Hex.bytes("1E 00 0D 05 00 01 30 01 11 22 33 44"));
    withReader(MifareClassicReader.SIZE_1K,
        List.of("--fault", "3:result=0", "--fault", "6:" + otherUid), reader -> {
          reader.findCard();
          assertFalse(reader.authenticateSectorWithKeyA(1, KEY_A));
          CardLostException gone = assertThrows(CardLostException.class, () -> reader.readBlock(4));
          assertEquals("the card has left the field", gone.getMessage());
          reader.findCard();
          assertFalse(reader.authenticateSectorWithKeyA(1, KEY_A));
          CardLostException other = assertThrows(CardLostException.class,
              () -> reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
          assertEquals("another card is in the field", other.getMessage());
        });
  }

  @Test
  void eightThreadsOnTheirOwnSectors() throws Exception {
    withReader(MifareClassicReader.SIZE_1K, List.of(), reader -> {
      reader.findCard();
      ExecutorService pool = Executors.newFixedThreadPool(8);
      List<Future<Integer>> results = new ArrayList<>();
      for (int thread = 0; thread < 8; ++thread) {
        int sector = thread + 1;
        results.add(pool.submit(() -> {
          int right = 0;
          assertTrue(reader.authenticateSectorWithKeyA(sector, MifareClassicReader.KEY_DEFAULT));
          int block = sector * 4 + 1;
          for (int i = 0; i < 200; ++i) {
            byte[] data = new byte[16];
            Arrays.fill(data, (byte) (sector * 16 + i % 16));
            switch (i % 3) {
              case 0:
                reader.writeBlock(block, data);
                right += Arrays.equals(data, reader.readBlock(block)) ? 1 : 0;
                break;
              case 1:
                right += reader.readBlock(sector * 4 + 3)[6] == (byte) 0xFF ? 1 : 0;
                break;
              default:
                byte[] all = reader.readSector(sector);
                right += all.length == 64 && all[16] == (byte) (sector * 16 + (i - 2) % 16) ? 1 : 0;
            }
          }
          return right;
        }));
      }
      for (int thread = 0; thread < 8; ++thread) {
        assertEquals(200, results.get(thread).get(), "thread " + thread + ": results right");
      }
      pool.shutdown();
    });
  }
}
