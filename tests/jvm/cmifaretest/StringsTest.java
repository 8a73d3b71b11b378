package cmifaretest;

import java.nio.charset.Charset;
import java.util.Arrays;

/** jstring2pchar and pchar2jstring, called from native code inside a real VM. */
public final class StringsTest {
  private static byte[] untouched(int length) {
    byte[] bytes = new byte[length];
    Arrays.fill(bytes, Strings.UNTOUCHED);
    return bytes;
  }

  private static void roundTrip(String text, String charset) {
    byte[] expected = text.getBytes(Charset.forName(charset));
    byte[] out = new byte[expected.length + 4];
    String what = charset + " \"" + text + "\"";
    Check.equal(what + " encoded length", expected.length, Strings.encode(text, charset, out));
    byte[] written = Arrays.copyOf(expected, out.length);
    System.arraycopy(untouched(4), 0, written, expected.length, 4);
    Check.equal(what + " encoded bytes, then nothing", written, out);
    Check.equal(what + " decoded", text, Strings.decode(expected, charset));
  }

  public static void main(String[] args) {
    byte[] out = new byte[8];
    Check.equal("abc in UTF-8", 3, Strings.encode("abc", "UTF-8", out));
    Check.equal("abc bytes and no NUL", Hex.bytes("61 62 63 5A 5A 5A 5A 5A"), out);

    roundTrip("Grüße, 卡片", "UTF-8");
    roundTrip("读卡器 MIFARE", "GBK");
    roundTrip("café ÿ ½", "ISO-8859-1");
    roundTrip("x".repeat(3000), "UTF-8");

    out = new byte[8];
    Check.equal("empty string", 0, Strings.encode("", "UTF-8", out));
    Check.equal("empty string leaves out untouched", untouched(8), out);
    Check.equal("empty text", "", Strings.decode(new byte[0], "UTF-8"));

    out = new byte[8];
    Check.equal("unknown charset", -1, Strings.encode("abc", "no-such-charset", out));
    Check.equal("unknown charset writes nothing", untouched(8), out);
    Check.equal("unknown charset decoded", null, Strings.decode(Hex.bytes("61"), "no-such-charset"));
    Check.equal("charset name that is no name", -1, Strings.encode("abc", "a b", out));

    Check.equal("null string", -1, Strings.encode(null, "UTF-8", out));
    Check.equal("null charset", -1, Strings.encode("abc", null, out));
    Check.equal("null charset decoded", null, Strings.decode(Hex.bytes("61"), null));
    Check.equal("null text decoded", null, Strings.decode(null, "UTF-8"));
    Check.equal("null and failures write nothing", untouched(8), out);

    boolean reachedCaller = false;
    try {
      Check.equal("exception already pending", -1,
          Strings.encodeWithExceptionPending("abc", "UTF-8"));
    } catch (IllegalStateException expected) {
      reachedCaller = true;
    }
    Check.that("the pending exception reaches the caller", reachedCaller);

    for (int i = 0; i < 2000; ++i) {
      if (Strings.encode("abc", "no-such-charset", out) != -1) {
        Check.that("repeated failures stay failures", false);
        break;
      }
    }
    System.exit(Check.exitStatus());
  }
}
