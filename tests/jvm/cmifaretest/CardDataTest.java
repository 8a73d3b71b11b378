package cmifaretest;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;

import android.zarn.AccessConditions;
import android.zarn.AccessConditions.Keys;
import android.zarn.Mad;
import android.zarn.NdefTlv;
import android.zarn.ValueBlock;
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

/** Value blocks, the MAD's CRC and access bytes from the vector files the C++ tests read too. */
final class CardDataTest {
  /** The cases of a vector file: its lines without comments, split into words. */
  private static List<String[]> vectors(String name) throws IOException {
    List<String[]> cases = new ArrayList<>();
    for (String line : Files.readAllLines(Path.of(System.getProperty("cmifare.vectors"), name))) {
      int comment = line.indexOf("  #");
      if (comment >= 0) line = line.substring(0, comment);
      if (line.isBlank() || line.startsWith("#")) continue;
      cases.add(line.trim().split(" +"));
    }
    assertFalse(cases.isEmpty(), name);
    return cases;
  }

  private static String rest(String[] words, int from) {
    return String.join(" ", Arrays.copyOfRange(words, from, words.length));
  }

  @Test
  void valueBlocksOfTheSharedVectors() throws Exception {
    for (String[] words : vectors("value_blocks.txt")) {
      byte[] block = Hex.bytes(words[0]);
      if (words[1].equals("not")) {
        assertEquals(rest(words, 2), ValueBlock.problem(block), words[0]);
        assertThrows(IllegalArgumentException.class, () -> ValueBlock.decode(block));
        continue;
      }
      assertNull(ValueBlock.problem(block), words[0]);
      ValueBlock value = ValueBlock.decode(block);
      assertEquals(Long.parseLong(words[2]), value.value(), words[0]);
      assertEquals(Integer.parseInt(words[3], 16), value.address(), words[0]);
      assertArrayEquals(block, ValueBlock.encode(value.value(), value.address()), words[0]);
    }
  }

  static Stream<Arguments> notBlocks() {
    byte[] valueBlock = Hex.bytes("87D612007829EDFF87D6120011EE11EE");
    return Stream.of(Arguments.of("no array", null), Arguments.of("no bytes", new byte[0]),
        Arguments.of("a value block less its last byte", Arrays.copyOf(valueBlock, 15)),
        Arguments.of("a value block and one byte more", Arrays.copyOf(valueBlock, 17)));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("notBlocks")
  void aValueBlockIsSixteenBytesNoMoreNoLess(String row, byte[] bytes) {
    assertEquals("a block is 16 bytes", ValueBlock.problem(bytes), row);
    IllegalArgumentException thrown =
        assertThrows(IllegalArgumentException.class, () -> ValueBlock.decode(bytes), row);
    assertEquals("not a value block: a block is 16 bytes", thrown.getMessage(), row);
  }

  @Test
  void madCrcsOfTheSharedVectors() throws Exception {
    for (String[] words : vectors("mad.txt")) {
      byte[] part = Hex.bytes(words[0]);
      boolean holds = Mad.crc(part, 1, part.length - 1) == (part[0] & 0xFF);
      assertEquals(words[1].equals("holds"), holds, words[0]);
    }
  }

  @Test
  void tlvStreamsOfTheSharedVectors() throws Exception {
    for (String[] words : vectors("tlv.txt")) {
      byte[] stream = Hex.bytes(words[0]);
      if (words[1].equals("none")) {
        IOException none = assertThrows(IOException.class, () -> NdefTlv.message(stream, "t"));
        assertEquals("t: " + rest(words, 2), none.getMessage(), words[0]);
        continue;
      }
      byte[] message = words[2].equals("-") ? new byte[0] : Hex.bytes(words[2]);
      assertArrayEquals(message, NdefTlv.message(stream, "t"), words[0]);
      byte[] written = NdefTlv.of(message);
      assertArrayEquals(message, NdefTlv.message(written, "t"), words[0]);
      // A stream of the message's TLV and the terminator alone is what a writer writes: a
      // length below 255 in one byte.
      if (stream[0] == 0x03 && stream[stream.length - 1] == (byte) 0xFE) {
        assertArrayEquals(stream, written, words[0]);
      }
    }
  }

  static Stream<Arguments> dataGroupCodes() {
    // The data sheet's table: code C1C2C3, who reads, who writes, and all four in words.
    return Stream.of(
        Arguments.of(0b000, Keys.KEY_A_OR_B, Keys.KEY_A_OR_B,
            "read AB; write AB; increment AB; decrement transfer restore AB"),
        Arguments.of(0b001, Keys.KEY_A_OR_B, Keys.NEITHER, "read AB; decrement transfer restore AB"),
        Arguments.of(0b010, Keys.KEY_A_OR_B, Keys.NEITHER, "read AB"),
        Arguments.of(0b011, Keys.KEY_B, Keys.KEY_B, "read B; write B"),
        Arguments.of(0b100, Keys.KEY_A_OR_B, Keys.KEY_B, "read AB; write B"),
        Arguments.of(0b101, Keys.KEY_B, Keys.NEITHER, "read B"),
        Arguments.of(0b110, Keys.KEY_A_OR_B, Keys.KEY_B,
            "read AB; write B; increment B; decrement transfer restore AB"),
        Arguments.of(0b111, Keys.NEITHER, Keys.NEITHER, "no access"));
  }

  @ParameterizedTest(name = "data code {0}")
  @MethodSource("dataGroupCodes")
  void eachDataGroupAsTheDataSheetHasIt(int code, Keys read, Keys write, String words) {
    for (int group = 0; group < 3; ++group) {
      int[] codes = {0b111, 0b111, 0b111};
      codes[group] = code;
      AccessConditions conditions = AccessConditions.of(codes[0], codes[1], codes[2], 1, 0);
      String row = "code " + code + " in group " + group;
      assertEquals(read, conditions.read(group), row);
      assertEquals(write, conditions.write(group), row);
      assertEquals(words, conditions.describe(group), row);
    }
  }

  static Stream<Arguments> trailerCodes() {
    // Code C1C2C3; who writes key A, reads and writes the access bits, reads and writes key B;
    // all of it in words.
    Keys a = Keys.KEY_A, b = Keys.KEY_B, ab = Keys.KEY_A_OR_B, none = Keys.NEITHER;
    return Stream.of(
        Arguments.of(0b000, new Keys[] {a, a, none, a, a},
            "write A by A; read ACCESS by A; read/write B by A"),
        Arguments.of(0b001, new Keys[] {a, a, a, a, a},
            "write A by A; read/write ACCESS by A; read/write B by A"),
        Arguments.of(0b010, new Keys[] {none, a, none, a, none}, "read ACCESS by A; read B by A"),
        Arguments.of(0b011, new Keys[] {b, ab, b, none, b},
            "write A by B; read ACCESS by AB; write ACCESS by B; write B by B"),
        Arguments.of(0b100, new Keys[] {b, ab, none, none, b},
            "write A by B; read ACCESS by AB; write B by B"),
        Arguments.of(0b101, new Keys[] {none, ab, b, none, none},
            "read ACCESS by AB; write ACCESS by B"),
        Arguments.of(0b110, new Keys[] {none, ab, none, none, none}, "read ACCESS by AB"),
        Arguments.of(0b111, new Keys[] {none, ab, none, none, none}, "read ACCESS by AB"));
  }

  @ParameterizedTest(name = "trailer code {0}")
  @MethodSource("trailerCodes")
  void theTrailerAsTheDataSheetHasIt(int code, Keys[] keys, String words) {
    AccessConditions conditions = AccessConditions.of(0, 0, 0, code, 0x1A5);
    Keys[] got = {conditions.writeKeyA(), conditions.readAccessBits(),
        conditions.writeAccessBits(), conditions.readKeyB(), conditions.writeKeyB()};
    assertArrayEquals(keys, got, "trailer code " + code);
    assertEquals(words, conditions.describe(3), "trailer code " + code);
    assertEquals(keys[3] != Keys.NEITHER, conditions.isKeyBReadable(), "trailer code " + code);
    assertEquals(0xA5, conditions.userByte(), "the user byte's low 8 bits");
  }

  static Stream<Arguments> irreversibleConditions() {
    return Stream.of(
        // the codes of groups 0 to 2 and the trailer, the sector, what could never be undone
        Arguments.of(new int[] {0, 0, 0, 0b011}, 1, ""),
        Arguments.of(new int[] {0b010, 0, 0, 0}, 31, "the access bits could never be changed "
            + "again; block 124 could never be written again"),
        Arguments.of(new int[] {0b010, 0, 0, 0b010}, 32, "the access bits could never be "
            + "changed again; key A could never be changed again; key B could never be changed "
            + "again; blocks 128 to 132 could never be written again"),
        Arguments.of(new int[] {0, 0, 0b101, 0}, 39, "the access bits could never be changed "
            + "again; blocks 250 to 254 could never be written again"),
        // Closed to writing by bits that key A (001) or key B (011) may change again.
        Arguments.of(new int[] {0b010, 0, 0, 1}, 31, ""),
        Arguments.of(new int[] {0b111, 0b010, 0, 0b011}, 32, ""),
        Arguments.of(new int[] {0, 0, 0, 0b101}, 1, ""),
        Arguments.of(new int[] {0, 0, 0, 0b110}, 1, "the access bits could never be changed "
            + "again; key A could never be changed again; key B could never be changed again"),
        // Written by key B alone, which this trailer lets key A read: no key.
        Arguments.of(new int[] {0b100, 0b100, 0b100, 0b000}, 2, "the access bits could never be "
            + "changed again; block 8 could never be written again; block 9 could never be "
            + "written again; block 10 could never be written again"));
  }

  @ParameterizedTest(name = "sector {1}: {2}")
  @MethodSource("irreversibleConditions")
  void whatCouldNeverBeUndone(int[] codes, int sector, String words) {
    AccessConditions conditions = AccessConditions.of(codes[0], codes[1], codes[2], codes[3], 0);
    assertEquals(words, conditions.irreversible(sector), "sector " + sector);
  }

  @Test
  void conditionsAreEqualWhenTheirCodesAndUserBytesAre() {
    AccessConditions transport = AccessConditions.of(0, 0, 0, 1, 0x69);
    assertEquals(AccessConditions.TRANSPORT, transport);
    assertEquals(AccessConditions.TRANSPORT.hashCode(), transport.hashCode());
    assertNotEquals(transport, AccessConditions.of(0, 0, 0, 1, 0x68), "another user byte");
    assertNotEquals(transport, AccessConditions.of(0, 0, 1, 1, 0x69), "another code");
    assertNotEquals(transport, "FF 07 80 69", "no conditions");
  }

  @Test
  void accessBytesOfTheSharedVectors() throws Exception {
    for (String[] words : vectors("access.txt")) {
      byte[] trailer = new byte[16];
      System.arraycopy(Hex.bytes(words[0]), 0, trailer, 6, 3);
      boolean consistent = !words[1].equals("inconsistent");
      assertEquals(consistent, AccessConditions.isConsistent(trailer), words[0]);
      if (!consistent) {
        IllegalArgumentException thrown = assertThrows(
            IllegalArgumentException.class, () -> AccessConditions.fromTrailer(trailer));
        assertEquals("inconsistent access bits " + Hex.of(Hex.bytes(words[0]))
            + ": they block the sector for good", thrown.getMessage(), words[0]);
        continue;
      }
      AccessConditions conditions = AccessConditions.fromTrailer(trailer);
      int[] codes = new int[4];
      for (int group = 0; group < 4; ++group) {
        codes[group] = Integer.parseInt(words[1 + group], 2);
        assertEquals(codes[group], conditions.code(group), words[0]);
      }
      byte[] built = AccessConditions.of(codes[0], codes[1], codes[2], codes[3], 0x69).toBytes();
      assertEquals(words[0] + "69", Hex.of(built).replace(" ", ""),
          words[0] + ": built from its codes");
    }
  }
}
