package cmifaretest;

import java.util.Arrays;

/** Counts and reports failed expectations; a test program exits with {@link #exitStatus()}. */
public final class Check {
  private static int failures;
  private static int checks;

  private Check() {}

  public static void equal(String what, long expected, long actual) {
    that(what + ": expected " + expected + ", got " + actual, expected == actual);
  }

  public static void equal(String what, byte[] expected, byte[] actual) {
    that(what + ": expected " + Hex.of(expected) + ", got " + Hex.of(actual),
        Arrays.equals(expected, actual));
  }

  public static void equal(String what, Object expected, Object actual) {
    that(what + ": expected " + expected + ", got " + actual,
        expected == null ? actual == null : expected.equals(actual));
  }

  public static void that(String what, boolean holds) {
    ++checks;
    if (!holds) {
      ++failures;
      System.out.println("FAIL " + what);
    }
  }

  public static int exitStatus() {
    System.out.println(checks + " checks, " + failures + " failed");
    return failures == 0 ? 0 : 1;
  }
}
