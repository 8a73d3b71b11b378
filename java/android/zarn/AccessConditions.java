package android.zarn;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The access conditions of a MIFARE Classic sector, as bytes 6 to 9 of its trailer hold them: for
 * each of the four block groups (data groups 0 to 2, then the trailer) the bits C1 C2 C3, and the
 * user byte. In the small sectors each data group is one block; in the sixteen-block sectors of a
 * 4K card each is five blocks.
 *
 * <p>Instances are immutable. {@link #fromTrailer} decodes what a card holds; {@link #of} builds
 * valid conditions, and {@link #toBytes} gives the four bytes to put in a trailer.
 */
public final class AccessConditions {
  /** Which keys a permission is granted to. */
  public enum Keys {
    /** No key. */
    NEITHER,
    /** Key A only. */
    KEY_A,
    /** Key B only. */
    KEY_B,
    /** Key A or key B. */
    KEY_A_OR_B;

    boolean grants(boolean keyB) {
      return this == KEY_A_OR_B || this == (keyB ? KEY_B : KEY_A);
    }

    String word() {
      return this == KEY_A ? "A" : this == KEY_B ? "B" : "AB";
    }
  }

  /** The conditions of a factory-fresh card: bytes FF 07 80 69. */
  public static final AccessConditions TRANSPORT = of(0, 0, 0, 1, 0x69);

  // Data groups by code C1C2C3: read, write, increment, decrement/transfer/restore.
  private static final Keys[][] DATA = {
    {Keys.KEY_A_OR_B, Keys.KEY_A_OR_B, Keys.KEY_A_OR_B, Keys.KEY_A_OR_B},
    {Keys.KEY_A_OR_B, Keys.NEITHER, Keys.NEITHER, Keys.KEY_A_OR_B},
    {Keys.KEY_A_OR_B, Keys.NEITHER, Keys.NEITHER, Keys.NEITHER},
    {Keys.KEY_B, Keys.KEY_B, Keys.NEITHER, Keys.NEITHER},
    {Keys.KEY_A_OR_B, Keys.KEY_B, Keys.NEITHER, Keys.NEITHER},
    {Keys.KEY_B, Keys.NEITHER, Keys.NEITHER, Keys.NEITHER},
    {Keys.KEY_A_OR_B, Keys.KEY_B, Keys.KEY_B, Keys.KEY_A_OR_B},
    {Keys.NEITHER, Keys.NEITHER, Keys.NEITHER, Keys.NEITHER},
  };
  // The trailer by code: write key A, read and write the access bits, read and write key B.
  private static final Keys[][] TRAILER = {
    {Keys.KEY_A, Keys.KEY_A, Keys.NEITHER, Keys.KEY_A, Keys.KEY_A},
    {Keys.KEY_A, Keys.KEY_A, Keys.KEY_A, Keys.KEY_A, Keys.KEY_A},
    {Keys.NEITHER, Keys.KEY_A, Keys.NEITHER, Keys.KEY_A, Keys.NEITHER},
    {Keys.KEY_B, Keys.KEY_A_OR_B, Keys.KEY_B, Keys.NEITHER, Keys.KEY_B},
    {Keys.KEY_B, Keys.KEY_A_OR_B, Keys.NEITHER, Keys.NEITHER, Keys.KEY_B},
    {Keys.NEITHER, Keys.KEY_A_OR_B, Keys.KEY_B, Keys.NEITHER, Keys.NEITHER},
    {Keys.NEITHER, Keys.KEY_A_OR_B, Keys.NEITHER, Keys.NEITHER, Keys.NEITHER},
    {Keys.NEITHER, Keys.KEY_A_OR_B, Keys.NEITHER, Keys.NEITHER, Keys.NEITHER},
  };

  private final int[] codes;
  private final int userByte;

  private AccessConditions(int[] codes, int userByte) {
    this.codes = codes;
    this.userByte = userByte;
  }

  /**
   * Conditions with the codes C1C2C3 (0 to 7, as the data sheet numbers them: 0b100 is C1 set) of
   * data groups 0 to 2 and of the trailer, and a user byte.
   *
   * @throws IllegalArgumentException for a code outside 0 to 7
   */
  public static AccessConditions of(int group0, int group1, int group2, int trailer, int userByte) {
    int[] codes = {group0, group1, group2, trailer};
    for (int code : codes) {
      if (code < 0 || code > 7) throw new IllegalArgumentException("access code " + code);
    }
    return new AccessConditions(codes, userByte & 0xFF);
  }

  /**
   * Whether bytes 6 to 8 of {@code trailer} (16 bytes) are consistent: each of C1, C2 and C3 once
   * plain and once inverted. A trailer that is not blocks its sector for good.
   */
  public static boolean isConsistent(byte[] trailer) {
    return decodeCodes(trailer) != null;
  }

  /**
   * The conditions in bytes 6 to 9 of a 16-byte trailer.
   *
   * @throws IllegalArgumentException when {@code trailer} is not 16 bytes, or its access bits are
   *     inconsistent
   */
  public static AccessConditions fromTrailer(byte[] trailer) {
    int[] codes = decodeCodes(trailer);
    if (codes == null) {
      throw new IllegalArgumentException(
          "inconsistent access bits " + hex(trailer, 6, 3) + ": they block the sector for good");
    }
    return new AccessConditions(codes, trailer[9] & 0xFF);
  }

  private static int[] decodeCodes(byte[] trailer) {
    if (trailer == null || trailer.length != MifareClassicReader.BLOCK_SIZE) {
      throw new IllegalArgumentException("a trailer is 16 bytes");
    }
    int b6 = trailer[6] & 0xFF, b7 = trailer[7] & 0xFF, b8 = trailer[8] & 0xFF;
    int c1 = b7 >> 4, c2 = b8 & 0x0F, c3 = b8 >> 4;
    if ((c1 ^ (b6 & 0x0F)) != 0x0F || (c2 ^ (b6 >> 4)) != 0x0F || (c3 ^ (b7 & 0x0F)) != 0x0F) {
      return null;
    }
    int[] codes = new int[4];
    for (int group = 0; group < 4; ++group) {
      codes[group] = ((c1 >> group) & 1) << 2 | ((c2 >> group) & 1) << 1 | ((c3 >> group) & 1);
    }
    return codes;
  }

  /** Bytes 6 to 9 of a trailer: the access bits, then the user byte. */
  public byte[] toBytes() {
    int c1 = 0, c2 = 0, c3 = 0;
    for (int group = 0; group < 4; ++group) {
      c1 |= ((codes[group] >> 2) & 1) << group;
      c2 |= ((codes[group] >> 1) & 1) << group;
      c3 |= (codes[group] & 1) << group;
    }
    return new byte[] {
      (byte) ((~c2 & 0x0F) << 4 | (~c1 & 0x0F)),
      (byte) (c1 << 4 | (~c3 & 0x0F)),
      (byte) (c3 << 4 | c2),
      (byte) userByte
    };
  }

  /** The code C1C2C3 of group 0 to 3 (3: the trailer). */
  public int code(int group) {
    return codes[group];
  }

  /** Byte 9 of the trailer, free for the application's own use. */
  public int userByte() {
    return userByte;
  }

  /** Who may read data group {@code group} (0 to 2). */
  public Keys read(int group) {
    return DATA[codes[group]][0];
  }

  /** Who may write data group {@code group} (0 to 2). */
  public Keys write(int group) {
    return DATA[codes[group]][1];
  }

  /** Who may decrement, transfer and restore the values of data group {@code group} (0 to 2). */
  public Keys decrement(int group) {
    return DATA[codes[group]][3];
  }

  /** Who may write key A (no key may ever read it). */
  public Keys writeKeyA() {
    return TRAILER[codes[3]][0];
  }

  /** Who may read bytes 6 to 9 of the trailer. */
  public Keys readAccessBits() {
    return TRAILER[codes[3]][1];
  }

  /** Who may write bytes 6 to 9 of the trailer. */
  public Keys writeAccessBits() {
    return TRAILER[codes[3]][2];
  }

  /** Who may read key B; where anyone may, key B is data and no key. */
  public Keys readKeyB() {
    return TRAILER[codes[3]][3];
  }

  /** Who may write key B. */
  public Keys writeKeyB() {
    return TRAILER[codes[3]][4];
  }

  /** Where key B may be read it is data: the card refuses it as a key. */
  public boolean isKeyBReadable() {
    return readKeyB() != Keys.NEITHER;
  }

  /** Data group {@code group} in words: "read AB; write B". */
  public String describe(int group) {
    if (group == 3) return describeTrailer();
    Keys[] permissions = DATA[codes[group]];
    String[] words = {"read", "write", "increment", "decrement transfer restore"};
    List<String> parts = new ArrayList<>();
    for (int i = 0; i < words.length; ++i) {
      if (permissions[i] != Keys.NEITHER) parts.add(words[i] + " " + permissions[i].word());
    }
    return parts.isEmpty() ? "no access" : joined(parts);
  }

  private String describeTrailer() {
    List<String> parts = new ArrayList<>();
    if (writeKeyA() != Keys.NEITHER) parts.add("write A by " + writeKeyA().word());
    describePair("ACCESS", readAccessBits(), writeAccessBits(), parts);
    describePair("B", readKeyB(), writeKeyB(), parts);
    return joined(parts);
  }

  private static void describePair(String what, Keys read, Keys write, List<String> parts) {
    if (read != Keys.NEITHER && read == write) {
      parts.add("read/write " + what + " by " + read.word());
      return;
    }
    if (read != Keys.NEITHER) parts.add("read " + what + " by " + read.word());
    if (write != Keys.NEITHER) parts.add("write " + what + " by " + write.word());
  }

  private boolean usable(Keys keys) {
    return keys.grants(false) || (keys.grants(true) && !isKeyBReadable());
  }

  /**
   * What could never be undone once these conditions are on sector {@code sector}'s trailer, in
   * words ("the access bits could never be changed again; block 8 could never be written again"),
   * or an empty string. A grant to a readable key B counts as none. While a usable key may change
   * the access bits nothing is irreversible: new bits open again whatever these close.
   */
  public String irreversible(int sector) {
    if (usable(writeAccessBits())) return "";
    List<String> parts = new ArrayList<>();
    parts.add("the access bits could never be changed again");
    if (!usable(writeKeyA())) parts.add("key A could never be changed again");
    if (!usable(writeKeyB())) parts.add("key B could never be changed again");
    boolean large = sector >= 32;
    int first = large ? 128 + (sector - 32) * 16 : sector * 4;
    for (int group = 0; group < 3; ++group) {
      if (usable(write(group))) continue;
      parts.add(
          large
              ? "blocks " + (first + group * 5) + " to " + (first + group * 5 + 4)
                  + " could never be written again"
              : "block " + (first + group) + " could never be written again");
    }
    return joined(parts);
  }

  @Override
  public boolean equals(Object other) {
    return other instanceof AccessConditions
        && Arrays.equals(codes, ((AccessConditions) other).codes)
        && userByte == ((AccessConditions) other).userByte;
  }

  @Override
  public int hashCode() {
    return Arrays.hashCode(codes) * 31 + userByte;  // mutate: skip (any mix keeps the contract)
  }

  /** Bytes 6 to 9 in hex: "FF 07 80 69". */
  @Override
  public String toString() {
    return hex(toBytes(), 0, 4);
  }

  /** {@code parts} with "; " between them. */
  private static String joined(List<String> parts) {
    StringBuilder text = new StringBuilder();
    for (int i = 0; i < parts.size(); ++i) {
      if (i > 0) text.append("; ");
      text.append(parts.get(i));
    }
    return text.toString();
  }

  static String hex(byte[] bytes, int from, int count) {
    StringBuilder text = new StringBuilder();
    for (int i = from; i < from + count; ++i) {
      if (i > from) text.append(' ');
      text.append(String.format("%02X", bytes[i]));
    }
    return text.toString();
  }
}
