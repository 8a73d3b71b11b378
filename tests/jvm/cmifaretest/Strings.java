package cmifaretest;

/** Test-only bridge to the library's string conversion functions. */
public final class Strings {
  static {
    System.loadLibrary("cmifare_strings_shim");
  }

  private Strings() {}

  /** Sentinel in every byte of the native output buffer that the conversion did not write. */
  public static final byte UNTOUCHED = 0x5A;

  /**
   * Calls jstring2pchar into a native buffer of 4096 sentinel bytes and copies the first {@code
   * out.length} bytes of that buffer to {@code out}; returns the function's result.
   */
  public static native int encode(String s, String charset, byte[] out);

  /** The same, called with an exception already pending, which must reach the caller. */
  public static native int encodeWithExceptionPending(String s, String charset);

  /** Calls pchar2jstring with the bytes of {@code text} and a NUL, or NULL for null. */
  public static native String decode(byte[] text, String charset);
}
