package android.zarn;

/**
 * A value block: the signed 32-bit value in bytes 0..3 (little-endian), its bitwise inverse in
 * 4..7, the value again in 8..11, then an address byte, its inverse, the address, its inverse.
 */
public final class ValueBlock {
  private final int value;
  private final int address;

  private ValueBlock(int value, int address) {
    this.value = value;
    this.address = address;
  }

  /** The value. */
  public int value() {
    return value;
  }

  /** The address byte, 0 to 255. */
  public int address() {
    return address;
  }

  /**
   * The value block in {@code block}.
   *
   * @throws IllegalArgumentException unless {@code block} is 16 bytes laid out as a value block;
   *     the message says what breaks the layout
   */
  public static ValueBlock decode(byte[] block) {
    String problem = problem(block);
    if (problem != null) throw new IllegalArgumentException("not a value block: " + problem);
    return new ValueBlock(little32(block, 0), block[12] & 0xFF);
  }

  /** What breaks the layout of a value block in {@code block}, or null when nothing does. */
  public static String problem(byte[] block) {
    if (block == null || block.length != 16) return "a block is 16 bytes";
    int plain = little32(block, 0);
    if (little32(block, 4) != ~plain) return "bytes 4..7 are not the inverse of bytes 0..3";
    if (little32(block, 8) != plain) return "bytes 8..11 do not repeat bytes 0..3";
    if (block[13] != (byte) ~block[12] || block[14] != block[12] || block[15] != block[13]) {
      return "bytes 12..15 are not an address, its inverse, the address, its inverse";
    }
    return null;
  }

  /** The 16 bytes of a value block holding {@code value} at {@code address} (its low 8 bits). */
  public static byte[] encode(int value, int address) {
    byte[] block = new byte[16];
    putLittle32(value, block, 0);
    putLittle32(~value, block, 4);
    putLittle32(value, block, 8);
    block[12] = block[14] = (byte) address;
    block[13] = block[15] = (byte) ~address;
    return block;
  }

  private static int little32(byte[] bytes, int at) {
    return (bytes[at] & 0xFF) | (bytes[at + 1] & 0xFF) << 8 | (bytes[at + 2] & 0xFF) << 16
        | (bytes[at + 3] & 0xFF) << 24;
  }

  private static void putLittle32(int value, byte[] bytes, int at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = (byte) (value >>> (8 * i));
  }
}
