package android.zarn;

import java.io.IOException;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * A MIFARE Classic card on the reader module, in the shape of {@code
 * android.nfc.tech.MifareClassic}: geometry without traffic, authentication that answers {@code
 * false} for a refused key, blocks of 16 bytes, and exceptions in place of result codes.
 *
 * <p><b>Time-outs.</b> Each method that talks to the module sends one command per step and waits
 * for its reply for about one second; the window is the module's and cannot be changed. When no
 * reply comes, the method throws {@link NoReplyException} after a further 0.6 s in which it lets
 * the line settle and opens the port again, so that a late reply is never taken for the next
 * command's.
 *
 * <p><b>Threads.</b> Every instance drives the one reader of the process, so one process-wide lock
 * serialises every method that talks to it: calls from many threads are safe and get correct
 * results, one after another. The module holds one authentication at a time; the class remembers,
 * per sector, the key that last authenticated it and authenticates again before a block command
 * on another sector, so threads working on different sectors do not undo each other.
 *
 * <p>The class keeps no caller's array: every key and block handed in is copied before it is
 * remembered or sent, and every array handed out is new.
 */
public final class MifareClassicReader implements AutoCloseable {
  /** A MIFARE Mini: 5 sectors of 4 blocks. */
  public static final int SIZE_MINI = 320;
  /** A MIFARE Classic 1K: 16 sectors of 4 blocks. */
  public static final int SIZE_1K = 1024;
  /** A MIFARE Classic 2K: 32 sectors of 4 blocks. */
  public static final int SIZE_2K = 2048;
  /** A MIFARE Classic 4K: 32 sectors of 4 blocks, then 8 of 16. */
  public static final int SIZE_4K = 4096;
  /** The bytes of a block. */
  public static final int BLOCK_SIZE = 16;

  /** The factory key FF FF FF FF FF FF. The class never reads these arrays itself. */
  public static final byte[] KEY_DEFAULT = {
    (byte) 0xFF, (byte) 0xFF, (byte) 0xFF, (byte) 0xFF, (byte) 0xFF, (byte) 0xFF
  };
  /** Key A of the sectors of a MIFARE Application Directory: A0 A1 A2 A3 A4 A5. */
  public static final byte[] KEY_MIFARE_APPLICATION_DIRECTORY = {
    (byte) 0xA0, (byte) 0xA1, (byte) 0xA2, (byte) 0xA3, (byte) 0xA4, (byte) 0xA5
  };
  /** Key A of NFC Forum sectors: D3 F7 D3 F7 D3 F7. */
  public static final byte[] KEY_NFC_FORUM = {
    (byte) 0xD3, (byte) 0xF7, (byte) 0xD3, (byte) 0xF7, (byte) 0xD3, (byte) 0xF7
  };

  /** What {@link #writeBlock(int, byte[], Allow...)} may do beyond the safe default. */
  public enum Allow {
    /** Access bits after which keys, access bits or a data block can no longer be changed. */
    IRREVERSIBLE,
    /** Block 0, the manufacturer block. */
    BLOCK_ZERO,
  }

  private static final String PORT = "/dev/ttyMT2";
  private static final int KEY_TYPE_A = 0x60;
  private static final int KEY_TYPE_B = 0x61;
  private static final int NO_REPLY = -2;
  // A reply can come up to 0.5 s after its window closed.
  private static final long SETTLE_MILLIS = 600;
  private static final int[] UID_LENGTHS = {4, 7, 10};

  private static final Object LOCK = new Object();
  private static final Cmifare MODULE = new Cmifare();

  /** A key that authenticated a sector. */
  private static final class SectorKey {
    final boolean keyB;
    final byte[] key;

    SectorKey(boolean keyB, byte[] key) {
      this.keyB = keyB;
      this.key = key;
    }
  }

  // The state of the module and the card, shared by every instance; guarded by LOCK.
  private static int openInstances;
  private static boolean selected;
  private static byte[] cardUid;
  private static int heldSector = -1;
  private static final Map<Integer, SectorKey> lastKeys = new HashMap<>();

  private final int size;
  private final int sectorCount;
  private boolean open;

  private MifareClassicReader(int size) {
    this.size = size;
    this.sectorCount = size == SIZE_MINI ? 5 : size == SIZE_4K ? 40 : size / 64;
  }

  /**
   * Opens the reader's port ("/dev/ttyMT2") for a card of {@code size} bytes. Instances share the
   * port: it closes when the last open instance closes.
   *
   * @param size {@link #SIZE_MINI}, {@link #SIZE_1K}, {@link #SIZE_2K} or {@link #SIZE_4K}
   * @throws IllegalArgumentException for any other size
   * @throws IOException when the port cannot be opened
   */
  public static MifareClassicReader open(int size) throws IOException {
    if (size != SIZE_MINI && size != SIZE_1K && size != SIZE_2K && size != SIZE_4K) {
      throw new IllegalArgumentException("no MIFARE Classic card holds " + size + " bytes");
    }
    synchronized (LOCK) {
      if (openInstances == 0) openPort();
      ++openInstances;
      MifareClassicReader reader = new MifareClassicReader(size);
      reader.open = true;
      return reader;
    }
  }

  /** Closes this instance; the port closes with the last open one. Closing twice does nothing. */
  @Override
  public void close() {
    synchronized (LOCK) {
      if (!open) return;
      open = false;
      if (--openInstances == 0) {
        MODULE.close();
        forgetCard();
      }
    }
  }

  /** Whether this instance is open. No traffic. */
  public boolean isOpen() {
    synchronized (LOCK) {
      return open;
    }
  }

  /** The card's size in bytes. No traffic. */
  public int getSize() {
    return size;
  }

  /** 5, 16, 32 or 40. No traffic. */
  public int getSectorCount() {
    return sectorCount;
  }

  /** The card's size in blocks of 16 bytes. No traffic. */
  public int getBlockCount() {
    return size / BLOCK_SIZE;
  }

  /**
   * 4, or 16 for sectors 32 to 39 of a 4K card.
   *
   * @throws IndexOutOfBoundsException for a sector outside the card
   */
  public int getBlockCountInSector(int sector) {
    checkSector(sector);
    return sector < 32 ? 4 : 16;
  }

  /**
   * The first block of {@code sector}.
   *
   * @throws IndexOutOfBoundsException for a sector outside the card
   */
  public int sectorToBlock(int sector) {
    checkSector(sector);
    return sector < 32 ? sector * 4 : 128 + (sector - 32) * 16;
  }

  /**
   * The sector that holds {@code block}.
   *
   * @throws IndexOutOfBoundsException for a block outside the card
   */
  public int blockToSector(int block) {
    checkBlock(block);
    return block < 128 ? block / 4 : 32 + (block - 128) / 16;
  }

  /**
   * Looks for a card and selects it. Selecting ends any authentication.
   *
   * @return the UID (4, 7 or 10 bytes), or null when no card is in the field
   * @throws NoReplyException when the module does not answer
   * @throws IOException when the reply holds no UID of those lengths
   */
  public byte[] findCard() throws IOException {
    synchronized (LOCK) {
      checkOpen();
      byte[] uid = seek();
      if (uid == null) return null;
      if (!Arrays.equals(uid, cardUid)) lastKeys.clear();
      cardUid = uid;
      return uid.clone();
    }
  }

  /**
   * Authenticates {@code sector} with key A. On {@code false} the card is no longer selected; the
   * next command selects it again first.
   *
   * @return whether the card took the key
   * @throws IllegalArgumentException unless {@code key} is 6 bytes
   * @throws CardLostException when the card has left the field
   * @throws NoReplyException when the module does not answer
   */
  public boolean authenticateSectorWithKeyA(int sector, byte[] key) throws IOException {
    return authenticate(sector, false, key);
  }

  /** As {@link #authenticateSectorWithKeyA}, with key B. */
  public boolean authenticateSectorWithKeyB(int sector, byte[] key) throws IOException {
    return authenticate(sector, true, key);
  }

  /**
   * Reads a block of a sector authenticated before.
   *
   * @return the block's 16 bytes
   * @throws IOException when the sector was never authenticated, the card refuses the read, or the
   *     reply is not 16 bytes
   * @throws CardLostException when the card has left the field
   * @throws NoReplyException when the module does not answer
   */
  public byte[] readBlock(int block) throws IOException {
    synchronized (LOCK) {
      checkOpen();
      checkBlock(block);
      return readAuthenticated(block);
    }
  }

  /** Reads every block of {@code sector}, in order: 64 bytes, or 256 in a large sector. */
  public byte[] readSector(int sector) throws IOException {
    synchronized (LOCK) {
      checkOpen();
      int first = sectorToBlock(sector), count = getBlockCountInSector(sector);
      byte[] all = new byte[count * BLOCK_SIZE];
      for (int i = 0; i < count; ++i) {
        System.arraycopy(readAuthenticated(first + i), 0, all, i * BLOCK_SIZE, BLOCK_SIZE);
      }
      return all;
    }
  }

  /** Writes a block safely: see {@link #writeBlock(int, byte[], Allow...)}. */
  public void writeBlock(int block, byte[] data) throws IOException {
    writeBlock(block, data, new Allow[0]);
  }

  /**
   * Writes a block of a sector authenticated before. A data block is read back when its access
   * bits let the key read it, and a difference throws.
   *
   * <p>A sector trailer with inconsistent access bits is always refused: it would block the sector
   * for good. One after which the access bits or keys could no longer be changed, or a data block
   * no longer written, is refused unless {@link Allow#IRREVERSIBLE} is given; block 0 unless {@link
   * Allow#BLOCK_ZERO} is.
   *
   * @throws IllegalArgumentException unless {@code data} is 16 bytes, or for a refused trailer or
   *     block 0
   * @throws IOException when the sector was never authenticated, the card refuses the write, or
   *     the block reads back different
   * @throws CardLostException when the card has left the field
   * @throws NoReplyException when the module does not answer
   */
  public void writeBlock(int block, byte[] data, Allow... allow) throws IOException {
    if (data == null || data.length != BLOCK_SIZE) {
      throw new IllegalArgumentException("a block is 16 bytes");
    }
    byte[] copy = data.clone();
    synchronized (LOCK) {
      checkOpen();
      checkBlock(block);
      boolean trailer = isTrailer(block);
      int sector = blockToSector(block);
      checkWritable(block, sector, copy, trailer, Arrays.asList(allow));
      ensureSector(sector, "writeBlock(" + block + ")");
      int result = exchange(() -> MODULE.writeMifareCard(block, copy, BLOCK_SIZE));
      if (result != 0) throw refused("writeBlock(" + block + ")");
      if (trailer) {
        rememberNewKey(sector, copy);
      } else {
        verifyWritten(block, copy);
      }
    }
  }

  private static void checkWritable(
      int block, int sector, byte[] data, boolean trailer, List<Allow> allow) {
    if (block == 0 && !allow.contains(Allow.BLOCK_ZERO)) {
      throw new IllegalArgumentException(
          "block 0 is the manufacturer block: written only with Allow.BLOCK_ZERO");
    }
    if (!trailer) return;
    if (!AccessConditions.isConsistent(data)) {
      throw new IllegalArgumentException(
          "the access bits " + AccessConditions.hex(data, 6, 3)
              + " are inconsistent: they would block the sector for good");
    }
    String irreversible = AccessConditions.fromTrailer(data).irreversible(sector);
    if (!irreversible.isEmpty() && !allow.contains(Allow.IRREVERSIBLE)) {
      throw new IllegalArgumentException(
          "sector " + sector + " trailer: " + irreversible + " (Allow.IRREVERSIBLE to write it)");
    }
  }

  // ---- the module, under LOCK ----------------------------------------------------------------

  private interface Call {
    int run();
  }

  private static void openPort() throws IOException {
    if (MODULE.open() != 0) {
      MODULE.close();  // a failed open may leave the port open
      throw new IOException("cannot open the reader's port " + PORT);
    }
  }

  private static void forgetCard() {
    selected = false;
    cardUid = null;
    heldSector = -1;
    lastKeys.clear();
  }

  /**
   * Runs one native call. After a missing reply the line is let settle and the port opened again,
   * which drops what came late; the card then has to be selected again.
   */
  private static int exchange(Call call) throws IOException {
    int result = call.run();
    if (result != NO_REPLY) return result;
    dropSelection();
    try {
      Thread.sleep(SETTLE_MILLIS);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    MODULE.close();
    openPort();
    throw new NoReplyException();
  }

  /** The UID of the card in the field, now selected, or null. */
  private static byte[] seek() throws IOException {
    dropSelection();
    for (int length : UID_LENGTHS) {
      byte[] uid = new byte[length];
      int result = exchange(() -> MODULE.seek(uid));
      if (result == 1) {
        selected = true;
        return uid;
      }
      if (result >= 0) return null;  // the module's result byte: no card
    }
    throw new IOException("findCard: the reply holds no UID of 4, 7 or 10 bytes");
  }

  /** Selects the card again when a refused key or command dropped it. */
  private static void ensureSelected() throws IOException {
    if (selected) return;
    byte[] uid = seek();
    if (uid == null) throw new CardLostException("the card has left the field");
    if (cardUid != null && !Arrays.equals(uid, cardUid)) {
      lastKeys.clear();
      cardUid = uid;
      throw new CardLostException("another card is in the field");
    }
    cardUid = uid;
  }

  private boolean authenticate(int sector, boolean keyB, byte[] key) throws IOException {
    if (key == null || key.length != 6) throw new IllegalArgumentException("a key is 6 bytes");
    byte[] copy = key.clone();
    synchronized (LOCK) {
      checkOpen();
      checkSector(sector);
      ensureSelected();
      heldSector = -1;
      int type = keyB ? KEY_TYPE_B : KEY_TYPE_A;
      if (exchange(() -> MODULE.verifyMifareCard(sector, type, copy, 6)) != 0) {
        selected = false;  // a refused key drops the card
        return false;
      }
      heldSector = sector;
      lastKeys.put(sector, new SectorKey(keyB, copy));
      return true;
    }
  }

  /** Makes the module hold {@code sector}, with the key that last authenticated it. */
  private static void ensureSector(int sector, String what) throws IOException {
    ensureSelected();
    if (heldSector == sector) return;
    SectorKey last = lastKeys.get(sector);
    if (last == null) {
      throw new IOException(what + ": sector " + sector + " is not authenticated");
    }
    int type = last.keyB ? KEY_TYPE_B : KEY_TYPE_A;
    if (exchange(() -> MODULE.verifyMifareCard(sector, type, last.key, 6)) != 0) {
      selected = false;
      lastKeys.remove(sector);
      throw new IOException(what + ": the key that authenticated sector " + sector
          + " is refused now");
    }
    heldSector = sector;
  }

  private byte[] readAuthenticated(int block) throws IOException {
    String what = "readBlock(" + block + ")";
    ensureSector(blockToSector(block), what);
    byte[] out = new byte[BLOCK_SIZE];
    int result = exchange(() -> MODULE.readMifareCard(block, out));
    if (result == -1) throw refused(what);
    if (result != BLOCK_SIZE) throw new IOException(what + ": " + result + " bytes, not 16");
    return out;
  }

  /** A real card stops answering after it refuses a command, until it is selected again. */
  private static void dropSelection() {
    selected = false;
    heldSector = -1;
  }

  private static IOException refused(String what) {
    dropSelection();
    return new IOException(what + " refused by the card");
  }

  private static void verifyWritten(int block, byte[] data) throws IOException {
    byte[] out = new byte[BLOCK_SIZE];
    int result = exchange(() -> MODULE.readMifareCard(block, out));
    if (result == -1) {
      dropSelection();  // the access bits do not let this key read it back
      return;
    }
    if (result != BLOCK_SIZE || !Arrays.equals(out, data)) {
      throw new IOException("writeBlock(" + block + "): the card acknowledged the write but "
          + "holds other data");
    }
  }

  /** The key that authenticated the sector now, as the new trailer holds it. */
  private static void rememberNewKey(int sector, byte[] trailer) {
    SectorKey last = lastKeys.get(sector);
    if (last == null) return;
    int from = last.keyB ? 10 : 0;
    lastKeys.put(sector, new SectorKey(last.keyB, Arrays.copyOfRange(trailer, from, from + 6)));
  }

  private void checkOpen() {
    if (!open) throw new IllegalStateException("the reader is closed");
  }

  private void checkSector(int sector) {
    if (sector < 0 || sector >= sectorCount) {
      throw new IndexOutOfBoundsException(
          "sector " + sector + " of a card with " + sectorCount + " sectors");
    }
  }

  private void checkBlock(int block) {
    if (block < 0 || block >= getBlockCount()) {
      throw new IndexOutOfBoundsException(
          "block " + block + " of a card with " + getBlockCount() + " blocks");
    }
  }

  private boolean isTrailer(int block) {
    int sector = blockToSector(block);
    return block == sectorToBlock(sector) + getBlockCountInSector(sector) - 1;
  }
}
