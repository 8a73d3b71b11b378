package cmifaretest;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;

import android.zarn.AccessConditions;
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
