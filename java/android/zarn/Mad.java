package android.zarn;

import java.util.Arrays;

/**
 * The MIFARE Application Directory of a card: which application (AID) each sector holds. MAD v1
 * lives in blocks 1 and 2 of sector 0 and covers sectors 1..15; MAD v2, on 2K and 4K cards, in
 * blocks 0..2 of sector 16 and covers sectors 17..39. Each part begins with a CRC-8 (polynomial
 * 0x1D, preset 0xC7) over its info byte and its AIDs, stored low byte first.
 */
public final class Mad {
  /** The AID of an NDEF sector. */
  public static final int AID_NDEF = 0xE103;

  private final int version;
  private final int publisherSector;
  private final int[] aids = new int[40];  // by sector; 0 free, sectors 0 and 16 the MAD's own

  Mad(int version, int publisherSector) {
    this.version = version;
    this.publisherSector = publisherSector;
  }

  /** 1, or 2 when the card has MAD v2 too. */
  public int version() {
    return version;
  }

  /** The card publisher sector that MAD v1's info byte names (its bits 0..5). */
  public int publisherSector() {
    return publisherSector;
  }

  /** The AID of {@code sector}, 0 for a free one or one outside the directory. */
  public int aidOf(int sector) {
    return sector >= 0 && sector < aids.length ? aids[sector] : 0;
  }

  /** The sectors of the directory whose AID is {@code aid}, in order: 1..15, with MAD v2 17..39. */
  public int[] sectorsOf(int aid) {
    int[] sectors = new int[aids.length];
    int count = 0;
    int end = version == 2 ? aids.length : 16;
    for (int sector = 1; sector < end; ++sector) {
      if (sector != 16 && aids[sector] == aid) sectors[count++] = sector;
    }
    return Arrays.copyOf(sectors, count);
  }

  /**
   * Takes the AIDs of a MAD part ({@code bytes}: 32 for v1, 48 for v2) for the sectors from
   * {@code firstSector}; false when its CRC fails.
   */
  boolean take(byte[] bytes, int firstSector) {
    for (int i = 2; i + 1 < bytes.length; i += 2) {
      aids[firstSector + (i - 2) / 2] = (bytes[i] & 0xFF) | (bytes[i + 1] & 0xFF) << 8;
    }
    return crc(bytes, 1, bytes.length - 1) == (bytes[0] & 0xFF);
  }

  /** The CRC-8 of a MAD part over {@code length} bytes from {@code from}. */
  public static int crc(byte[] bytes, int from, int length) {
    int crc = 0xC7;
    for (int i = from; i < from + length; ++i) {
      crc ^= bytes[i] & 0xFF;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) != 0 ? (crc << 1 ^ 0x1D) & 0xFF : crc << 1 & 0xFF;
    }
    return crc;
  }
}
