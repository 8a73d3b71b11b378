package cmifaretest;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.Charset;
import java.util.Arrays;
import org.junit.jupiter.api.Test;

/** jstring2pchar and pchar2jstring, called from native code inside a real VM. */
final class StringsTest {
  private static byte[] untouched(int length) {
    byte[] bytes = new byte[length];
    Arrays.fill(bytes, Strings.UNTOUCHED);
    return bytes;
  }

  private static void roundTrip(String text, String charset) {
    byte[] expected = text.getBytes(Charset.forName(charset));
    byte[] out = new byte[expected.length + 4];
    String what = charset + " \"" + text + "\"";
    assertEquals(expected.length, Strings.encode(text, charset, out), what + " encoded length");
    byte[] written = Arrays.copyOf(expected, out.length);
    System.arraycopy(untouched(4), 0, written, expected.length, 4);
    assertArrayEquals(written, out, what + " encoded bytes, then nothing");
    assertEquals(text, Strings.decode(expected, charset), what + " decoded");
  }

  @Test
  void encodesIntoTheCallersBytes() {
    byte[] out = new byte[8];
    assertEquals(3, Strings.encode("abc", "UTF-8", out), "abc in UTF-8");
    assertArrayEquals(Hex.bytes("61 62 63 5A 5A 5A 5A 5A"), out, "abc bytes and no NUL");

    roundTrip("Grüße, 卡片", "UTF-8");
    roundTrip("读卡器 MIFARE", "GBK");
    roundTrip("café ÿ ½", "ISO-8859-1");
    roundTrip("x".repeat(3000), "UTF-8");
  }

  @Test
  void emptyUnknownAndNull() {
    byte[] out = new byte[8];
    assertEquals(0, Strings.encode("", "UTF-8", out), "empty string");
    assertArrayEquals(untouched(8), out, "empty string leaves out untouched");
    assertEquals("", Strings.decode(new byte[0], "UTF-8"), "empty text");

    out = new byte[8];
    assertEquals(-1, Strings.encode("abc", "no-such-charset", out), "unknown charset");
    assertArrayEquals(untouched(8), out, "unknown charset writes nothing");
    assertEquals(null, Strings.decode(Hex.bytes("61"), "no-such-charset"), "unknown charset decoded");
    assertEquals(-1, Strings.encode("abc", "a b", out), "charset name that is no name");

    assertEquals(-1, Strings.encode(null, "UTF-8", out), "null string");
    assertEquals(-1, Strings.encode("abc", null, out), "null charset");
    assertEquals(null, Strings.decode(Hex.bytes("61"), null), "null charset decoded");
    assertEquals(null, Strings.decode(null, "UTF-8"), "null text decoded");
    assertArrayEquals(untouched(8), out, "null and failures write nothing");
  }

  @Test
  void pendingExceptionReachesTheCallerAndFailuresRepeat() {
    byte[] out = new byte[8];
    boolean reachedCaller = false;
    try {
      assertEquals(-1, Strings.encodeWithExceptionPending("abc", "UTF-8"), "exception already pending");
    } catch (IllegalStateException expected) {
      reachedCaller = true;
    }
    assertTrue(reachedCaller, "the pending exception reaches the caller");

    for (int i = 0; i < 2000; ++i) {
      assertEquals(-1, Strings.encode("abc", "no-such-charset", out),
          "repeated failures stay failures, attempt " + i);
    }
  }
}
