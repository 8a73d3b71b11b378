package android.zarn;

import java.io.IOException;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * A MIFARE Classic card on the reader module, in the shape of {@code
 * android.nfc.tech.MifareClassic}: geometry without traffic, authentication that answers {@code
 * false} for a refused key, blocks of 16 bytes, and exceptions in place of result codes.
 *
 * <p><b>Time-outs and faults.</b> Each exchange with the module waits for its reply for the
 * timeout of {@link #setTimeout} (1000 ms unless set). The class runs on the library's card
 * session, which takes a reply only when it is the command's own. After a missing, corrupt,
 * foreign or doubtful reply it lets the line go quiet (0.6 s), selects the card again (it must
 * have the same UID), opens the sector it held with the key that held it and tries again, at most
 * twice; a write whose reply was lost is read back before it is sent again. Each <i>step</i> of a
 * method (a card command with its resyncs and retries, or the proof of its answers below) therefore
 * blocks for at most about six timeouts (6 s by default), and each method says how many steps it
 * takes: call the class off the UI thread. What still fails throws {@link NoReplyException},
 * whose message names the fault; another card in the field, or none, throws {@link
 * CardLostException}.
 *
 * <p><b>Threads.</b> Every instance drives the one reader of the process, so one process-wide lock
 * serialises every method that talks to it: calls from many threads are safe and get correct
 * results, one after another. The module holds one authentication at a time; the session
 * remembers, per sector, the key that last authenticated it and authenticates again before a
 * block command on another sector, so threads working on different sectors do not undo each
 * other. A call of {@link Cmifare} in between makes the session select the card again. {@link
 * #close()}, {@link #isOpen()}, the geometry methods, {@link #getDetectedSize()} and {@link
 * #getLineHealth()} never wait for that lock, so the UI thread may call them: {@code close()}
 * cuts short a call of its instance under way on another thread, as Android's {@code
 * MifareClassic.close()} does.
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
  private static final int DEFAULT_TIMEOUT = 1000;
  private static final int SHORTEST_TIMEOUT = 50;
  private static final int LONGEST_TIMEOUT = 5000;

  // The card lock: held by every call that talks to the module, as long as it talks.
  private static final Object LOCK = new Object();
  // Held for moments only, never while waiting for LOCK or for the line: the instances open, and
  // the instance whose call holds LOCK, so that close() never waits for a call.
  private static final Object STATE = new Object();

  // Guarded by STATE.
  private static int openInstances;
  private static MifareClassicReader running;
  private static boolean cancelled;
  // Guarded by LOCK, as is the library's card session that every instance shares: the calls the
  // running call has made of its own (readMad within readNdefMessage, ...), itself included.
  private static int depth;
  // Guarded by LOCK: the reply window the session has, in milliseconds.
  private static int sessionTimeout = DEFAULT_TIMEOUT;
  // The line's counts as the last call left them.
  private static volatile int[] health = new int[6];
  // The card last found: its UID and the UID's length, and the size its block 0 shows (0 not yet
  // known).
  private static int uidLength = 4;
  private static byte[] cardUid;
  private static volatile int detectedSize;
  // The card's transfer buffer, as a real card has one: a value and the block it came from, or
  // none. findCard, an authentication and every exception clear it.
  private static Integer transferValue;
  private static int transferSource;
  private static int transferAddress;

  private final int size;
  private final int sectorCount;
  private volatile boolean open;
  private volatile int timeout = DEFAULT_TIMEOUT;

  private MifareClassicReader(int size) {
    this.size = size;
    this.sectorCount = size == SIZE_MINI ? 5 : size == SIZE_4K ? 40 : size / 64;
  }

  /**
   * Opens the reader's port ("/dev/ttyMT2") for a card of {@code size} bytes. Instances share the
   * port: it closes when the last open instance closes. The module does not report the card's
   * size, so it is the app's to give; once block 0 is read, {@link #getDetectedSize()} says what
   * the card itself shows.
   *
   * @param size {@link #SIZE_MINI}, {@link #SIZE_1K}, {@link #SIZE_2K} or {@link #SIZE_4K}
   * @throws IllegalArgumentException for any other size
   * @throws IOException when the port cannot be opened
   */
  public static MifareClassicReader open(int size) throws IOException {
    if (size != SIZE_MINI && size != SIZE_1K && size != SIZE_2K && size != SIZE_4K) {
      throw new IllegalArgumentException("no MIFARE Classic card holds " + size + " bytes");
    }
    synchronized (STATE) {
      if (openInstances > 0) return opened(size);
    }
    // The port opens anew once no call uses it: a call that close() cut short ends within moments.
    synchronized (LOCK) {
      synchronized (STATE) {
        if (openInstances == 0) openPort();
        return opened(size);
      }
    }
  }

  private static MifareClassicReader opened(int size) {
    ++openInstances;
    MifareClassicReader reader = new MifareClassicReader(size);
    reader.open = true;
    return reader;
  }

  /**
   * Closes this instance, at once, whatever other threads are doing: a call of this instance
   * under way on another thread ends within about 100 ms with an {@link IOException} saying that
   * the reader was closed, and nothing it was doing is reported as done (a write it had sent may
   * or may not be on the card). The port closes with the last open instance, once no call uses it.
   * Closing twice does nothing. Callable on the UI thread.
   */
  @Override
  public void close() {
    synchronized (STATE) {
      if (!open) return;
      open = false;
      --openInstances;
      if (running == this) {
        cancelled = true;
        nativeCancel(true);  // its call ends at once; the port closes when it leaves
      } else if (running == null && openInstances == 0) {
        nativeClose();
      }
    }
  }

  /**
   * Sets how long each exchange of this instance with the module waits for its reply, as {@code
   * MifareClassic.setTimeout} does: 1000 ms unless set. Each step of a method (see the class's
   * description) blocks for at most about six times as long; each method's description counts its
   * steps. It holds from this instance's next call on; other instances keep their own, and {@link
   * Cmifare}'s methods always wait about one second. No traffic, no waiting.
   *
   * @param ms 50 to 5000
   * @throws IllegalArgumentException for any other value
   */
  public void setTimeout(int ms) {
    if (ms < SHORTEST_TIMEOUT || ms > LONGEST_TIMEOUT) {
      throw new IllegalArgumentException("a timeout of " + ms + " ms: it is " + SHORTEST_TIMEOUT
          + " to " + LONGEST_TIMEOUT + " ms");
    }
    timeout = ms;
  }

  /** The timeout of {@link #setTimeout}, in milliseconds. No traffic, no waiting. */
  public int getTimeout() {
    return timeout;
  }

  /** Whether this instance is open. No traffic, no waiting. */
  public boolean isOpen() {
    return open;
  }

  /** The card's size in bytes. No traffic. */
  public int getSize() {
    return size;
  }

  /**
   * The size the card's type in block 0 shows (its SAK: 09 Mini, 08 1K, 19 2K, 18 4K), for an app
   * that is not sure of the size it gave {@link #open}: 0 until block 0 has been read ({@code
   * readBlock(0)} or {@code readSector(0)}) since the card was found, and when block 0 names no
   * type this class knows. Where it differs from {@link #getSize()}, the size given to {@code open}
   * still governs every call: open again with this one to reach the whole card. No traffic.
   */
  public int getDetectedSize() {
    return detectedSize;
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
   * Looks for a card and selects it. Selecting ends any authentication. One step: at most about 6
   * × {@link #getTimeout()}.
   *
   * @return the UID (4, 7 or 10 bytes), or null when no card is in the field; another UID than
   *     before forgets the keys of the card before
   * @throws NoReplyException when the module does not answer with a seek reply holding a UID
   */
  public byte[] findCard() throws IOException {
    return locked(MifareClassicReader::seek);
  }

  /**
   * Authenticates {@code sector} with key A. On {@code false} the card is no longer selected; the
   * next command selects it again first. One step: at most about 6 × {@link #getTimeout()}.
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
   * Reads a block of a sector authenticated before. Two steps, the read and its proof: at most
   * about 12 × {@link #getTimeout()}.
   *
   * @return the block's 16 bytes
   * @throws IOException when the sector was never authenticated, the card refuses the read, or the
   *     reply is not 16 bytes
   * @throws CardLostException when the card has left the field
   * @throws NoReplyException when the module does not answer
   */
  public byte[] readBlock(int block) throws IOException {
    return locked(() -> {
      checkBlock(block);
      return readConfirmed("readBlock(" + block + ")", block, 1);
    });
  }

  /**
   * Reads every block of {@code sector}, in order: 64 bytes, or 256 in a large sector. A step per
   * block and one for their proof: at most about 30 × {@link #getTimeout()} for a sector of 4
   * blocks, 102 × for one of 16.
   */
  public byte[] readSector(int sector) throws IOException {
    return locked(() -> {
      int first = sectorToBlock(sector);
      return readConfirmed("readSector(" + sector + ")", first, getBlockCountInSector(sector));
    });
  }

  /** Writes a block safely: see {@link #writeBlock(int, byte[], Allow...)}. */
  public void writeBlock(int block, byte[] data) throws IOException {
    writeBlock(block, data, new Allow[0]);
  }

  /**
   * Writes a block of a sector authenticated before, and reads it back: a difference throws. A
   * data block is read back when its access bits let the key read it. A trailer is read back with
   * the new key of the type that authenticated the sector, or the new key A where the new access
   * bits make key B readable, and shows the new access bits and user byte, and key B where it is
   * readable (key A reads back as zeros); every consistent set of access bits lets key A read
   * them, so no trailer is left unread. Three steps, the write, the read-back and its proof: at
   * most about 18 × {@link #getTimeout()}.
   *
   * <p>A sector trailer with inconsistent access bits is always refused: it would block the sector
   * for good. One after which the access bits or keys could no longer be changed, or a data block
   * no longer written, is refused unless {@link Allow#IRREVERSIBLE} is given; block 0 unless {@link
   * Allow#BLOCK_ZERO} is.
   *
   * @throws IllegalArgumentException unless {@code data} is 16 bytes, or for a refused trailer or
   *     block 0
   * @throws IOException when the sector was never authenticated, the card refuses the write, the
   *     block reads back different, or a trailer's new key does not open the sector
   * @throws CardLostException when the card has left the field
   * @throws NoReplyException when the module does not answer
   */
  public void writeBlock(int block, byte[] data, Allow... allow) throws IOException {
    if (data == null || data.length != BLOCK_SIZE) {
      throw new IllegalArgumentException("a block is 16 bytes");
    }
    byte[] copy = data.clone();
    locked(() -> {
      checkBlock(block);
      boolean trailer = isTrailer(block);
      int sector = blockToSector(block);
      checkWritable(block, sector, copy, trailer, Arrays.asList(allow));
      write(block, copy);
      if (trailer) {
        verifyTrailerWritten(block, copy);
      } else {
        verifyWritten(block, copy);
      }
      return null;
    });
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

  static {
    System.loadLibrary("cmifare");
  }

  // The session's outcomes (the natives return one in their low 8 bits).
  private static final int OK = 0;
  private static final int REFUSED = 1;
  private static final int NO_CARD = 2;
  private static final int NO_REPLY = 3;
  private static final int NOT_SENT = 8;
  private static final int CARD_CHANGED = 9;
  private static final int NO_KEY = 10;
  private static final int KEY_REFUSED = 11;
  private static final int CANCELLED = 12;
  private static final String[] LINE_FAILURES = {
    null,
    null,
    null,
    "no reply from the reader module within ",
    "a corrupt reply (bad checksum or length) from the reader module",
    "a reply that belongs to another command or module",
    "a reply with an unexpected status byte",
    "more than the reply came (a late or repeated reply), so none was taken",
  };
  // Which key opened a sector after a trailer write whose reply was lost.
  private static final int TRAILER_NEW_KEY = 1;
  private static final int TRAILER_OLD_KEY = 2;
  private static final int TRAILER_UNKNOWN = 3;

  private static native int nativeSeek(byte[] uid);

  private static native int nativeAuthenticate(int sector, boolean keyB, byte[] key);

  private static native int nativeRead(int block, byte[] out);

  private static native int nativeWrite(int block, byte[] data);

  private static native int nativeConfirm();

  private static final int NO_REVISION = -1;

  /** The next revision's block (with 0x100 when the card refuses it now) and data; -1: none. */
  private static native int nativeRevision(byte[] data);

  private static native boolean nativeHealth(int[] counts);

  private static native int nativeOpen();

  private static native void nativeClose();

  /** From any thread: with true, the call under way ends at once, as every one after it does. */
  private static native void nativeCancel(boolean cancelled);

  /** The session's reply window: 50 to 5000 ms, else false and nothing changed. */
  private static native boolean nativeSetTimeout(int ms);

  private static void openPort() throws IOException {
    detectedSize = 0;
    if (nativeOpen() != 0) throw new IOException("cannot open the reader's port " + PORT);
  }

  /** A call that talks to the module. */
  private interface Call<T> {
    T run() throws IOException;
  }

  /**
   * Runs {@code call} as this instance's, under the card lock: {@link #close} on another thread
   * cuts it short. The last call to leave after the last instance closed closes the port.
   *
   * @throws IllegalStateException when this instance is closed
   */
  private <T> T locked(Call<T> call) throws IOException {
    synchronized (LOCK) {
      enter();
      try {
        return call.run();
      } finally {
        leave();
      }
    }
  }

  private void enter() {
    if (depth > 0) {  // within the running call, which close() cuts short as a whole
      ++depth;
      return;
    }
    synchronized (STATE) {
      if (!open) throw new IllegalStateException("the reader is closed");
      running = this;
    }
    depth = 1;
    int ms = timeout;
    if (ms != sessionTimeout && nativeSetTimeout(ms)) sessionTimeout = ms;
  }

  private void leave() {
    if (--depth > 0) return;
    int[] counts = new int[6];
    nativeHealth(counts);
    health = counts;
    synchronized (STATE) {
      running = null;
      if (cancelled) {
        cancelled = false;
        nativeCancel(false);
      }
      if (openInstances == 0) nativeClose();
    }
  }

  /**
   * The exception for an outcome that is neither success nor a refusal by the card: a failure of
   * the line after the session's retries, the card gone or changed.
   */
  private static IOException failure(int outcome, String what, int sector) {
    return failure(outcome, what, sector, "");
  }

  /** As above, with {@code note} at the end of the message. */
  private static IOException failure(int outcome, String what, int sector, String note) {
    transferValue = null;  // as a card's is, after a failed command
    if (outcome >= NO_REPLY && outcome < LINE_FAILURES.length) {
      String window = outcome == NO_REPLY ? inWords(sessionTimeout) : "";
      return new NoReplyException(what + ": " + LINE_FAILURES[outcome] + window + note);
    }
    switch (outcome) {
      case NO_CARD:
        return new CardLostException("the card has left the field" + note);
      case CARD_CHANGED:
        return new CardLostException("another card is in the field" + note);
      case NOT_SENT:
        return new IOException(
            what + ": the command could not be sent to the reader module" + note);
      case NO_KEY:
        return new IOException(what + ": sector " + sector + " is not authenticated" + note);
      case KEY_REFUSED:
        return new IOException(what + ": the key that authenticated sector " + sector
            + " is refused now" + note);
      case CANCELLED:
        return new IOException(what + ": cancelled: the reader was closed" + note);
      default:
        return new IOException(what + ": outcome " + outcome + note);
    }
  }

  /** "1 s", "200 ms". */
  private static String inWords(int ms) {
    return ms % 1000 == 0 ? ms / 1000 + " s" : ms + " ms";
  }

  private static IOException refused(String what) {
    transferValue = null;
    return new IOException(what + " refused by the card");
  }

  /** The UID of the card in the field, now selected, or null. */
  private static byte[] seek() throws IOException {
    return seek("findCard", false);
  }

  /**
   * For {@link CardWatcher}: as {@link #findCard}, but the card found again keeps what the class
   * knows of it (its size, the transfer buffer), as after a call of {@link Cmifare}, so that a poll
   * between two of the app's calls leaves its work to go on. One step.
   */
  byte[] pollCard() throws IOException {
    return locked(() -> seek("CardWatcher poll", true));
  }

  /**
   * The UID of the card in the field, now selected, or null. A card found before is no longer
   * known (its size and its transfer buffer go with it) unless {@code sameCardKept} and the seek
   * finds it again.
   */
  private static byte[] seek(String what, boolean sameCardKept) throws IOException {
    byte[] room = new byte[10];
    int packed = nativeSeek(room);
    int outcome = packed & 0xFF;
    byte[] uid = outcome == OK ? Arrays.copyOf(room, packed >>> 8 & 0xFF) : null;
    if (!sameCardKept || uid == null || !Arrays.equals(uid, cardUid)) {
      detectedSize = 0;
      transferValue = null;
    }
    cardUid = uid;
    if (outcome == NO_CARD || outcome == REFUSED) return null;
    if (outcome != OK) throw failure(outcome, what, -1);
    uidLength = uid.length;
    return uid.clone();
  }

  /** The size that the SAK in block 0 names, after a UID of {@code uidLength} bytes; 0 for none. */
  private static int sizeOfBlockZero(byte[] block) {
    switch (block[uidLength == 7 ? 7 : 5]) {
      case 0x09:
        return SIZE_MINI;
      case 0x08:
        return SIZE_1K;
      case 0x19:
        return SIZE_2K;
      case 0x18:
        return SIZE_4K;
      default:
        return 0;
    }
  }

  private boolean authenticate(int sector, boolean keyB, byte[] key) throws IOException {
    if (key == null || key.length != 6) throw new IllegalArgumentException("a key is 6 bytes");
    byte[] copy = key.clone();
    return locked(() -> {
      checkSector(sector);
      transferValue = null;
      int outcome = nativeAuthenticate(sector, keyB, copy) & 0xFF;
      if (outcome == KEY_REFUSED) return false;
      if (outcome != OK) throw failure(outcome, "authenticate sector " + sector, sector);
      return true;
    });
  }

  private byte[] readAuthenticated(String what, int block) throws IOException {
    byte[] out = new byte[BLOCK_SIZE];
    int outcome = nativeRead(block, out) & 0xFF;
    if (outcome == REFUSED) throw refused(what);
    if (outcome != OK) throw failure(outcome, what, blockToSector(block));
    return out;
  }

  /**
   * Reads {@code count} blocks from {@code first}, confirmed, as one array. Every call ends with
   * an exchange of another kind than a read (the confirmation, an authentication, a seek), so the
   * first read of a call can never be taken from another read's reply; the later ones can.
   */
  private byte[] readConfirmed(String what, int first, int count) throws IOException {
    byte[][] blocks = new byte[count][];
    for (int i = 0; i < count; ++i) blocks[i] = readAuthenticated(what, first + i);
    confirm(what, first, blocks);
    byte[] all = new byte[count * BLOCK_SIZE];
    for (int i = 0; i < count; ++i) System.arraycopy(blocks[i], 0, all, i * BLOCK_SIZE, BLOCK_SIZE);
    return all;
  }

  /**
   * Proves that the answers of this call were their commands' own, with one exchange when any
   * wait for proof, and takes into {@code blocks} (from block {@code first}) what the card shows
   * of those the session had to read again.
   */
  private void confirm(String what, int first, byte[][] blocks) throws IOException {
    int outcome = nativeConfirm() & 0xFF;
    if (outcome != OK) throw failure(outcome, what, blockToSector(first));
    byte[] revision = new byte[BLOCK_SIZE];
    boolean refusedNow = false;
    for (int packed; (packed = nativeRevision(revision)) != NO_REVISION; ) {
      int index = (packed & 0xFF) - first;
      if (index < 0 || index >= blocks.length) continue;  // mutate: skip (0 is never revised)
      if ((packed & 0x100) != 0) {
        refusedNow = true;
      } else {
        System.arraycopy(revision, 0, blocks[index], 0, BLOCK_SIZE);
      }
    }
    if (refusedNow) throw refused(what);
    if (first == 0) detectedSize = sizeOfBlockZero(blocks[0]);
  }

  private void write(int block, byte[] data) throws IOException {
    String what = "writeBlock(" + block + ")";
    int packed = nativeWrite(block, data);
    int outcome = packed & 0xFF;
    if (outcome == REFUSED) throw refused(what);
    if (outcome == OK) return;
    throw failure(outcome, what, blockToSector(block), trailerNote(packed >>> 8 & 0xFF));
  }

  /** After a trailer write whose reply was lost, which key now opens the sector. */
  private static String trailerNote(int trailerKey) {
    switch (trailerKey) {
      case TRAILER_NEW_KEY:
        return "; the card took the trailer: its new key opens the sector";
      case TRAILER_OLD_KEY:
        return "; the card did not take the trailer: its old key still opens the sector";
      case TRAILER_UNKNOWN:
        return "; neither the old nor the new key opens the sector now";
      default:
        return "";
    }
  }

  private void verifyWritten(int block, byte[] data) throws IOException {
    String what = "writeBlock(" + block + ") read back";
    byte[] out = new byte[BLOCK_SIZE];
    int outcome = nativeRead(block, out) & 0xFF;
    if (outcome != OK && outcome != REFUSED) throw failure(outcome, what, blockToSector(block));
    confirm(what, block, new byte[][] {out});
    if (outcome == REFUSED) return;  // the access bits do not let this key read it back
    if (!Arrays.equals(out, data)) {
      throw new IOException("writeBlock(" + block + "): the card acknowledged the write but "
          + "holds other data");
    }
  }

  /**
   * Reads a trailer back after its write. The session authenticates the sector again first, with
   * the new key of the type that held it, or the new key A where the new access bits make key B
   * readable; under every consistent access bits that key may read them. The card shows the
   * access bits, the user byte, and key B where it is readable; never key A.
   */
  private void verifyTrailerWritten(int block, byte[] data) throws IOException {
    String what = "writeBlock(" + block + ")";
    byte[] out = new byte[BLOCK_SIZE];
    int outcome = nativeRead(block, out) & 0xFF;
    if (outcome == KEY_REFUSED || outcome == REFUSED) {
      String shown = outcome == KEY_REFUSED ? "does not take its new key"
                                            : "refuses to show it to its new key";
      throw new IOException(
          what + ": the card acknowledged the trailer but " + shown + ": it holds another trailer");
    }
    if (outcome != OK) throw failure(outcome, what + " read back", blockToSector(block));
    confirm(what + " read back", block, new byte[][] {out});
    byte[] shown = new byte[BLOCK_SIZE];
    int visible = AccessConditions.fromTrailer(data).isKeyBReadable() ? BLOCK_SIZE : 10;
    System.arraycopy(data, 6, shown, 6, visible - 6);
    if (!Arrays.equals(out, shown)) {
      throw new IOException(what + ": the card acknowledged the trailer but holds "
          + AccessConditions.hex(out, 0, BLOCK_SIZE) + ", where "
          + AccessConditions.hex(shown, 0, BLOCK_SIZE) + " was to read back");
    }
  }

  // ---- value blocks: the module has no value commands, so a real card's transfer buffer is
  // emulated here: increment, decrement and restore read into it, transfer writes it back ------

  /**
   * Reads the value block {@code block} and adds {@code value} to it in the transfer buffer, as
   * Android's {@code MifareClassic.increment} does on the card; {@link #transfer} writes it. Two
   * steps, the read and its proof: at most about 12 × {@link #getTimeout()}.
   *
   * @throws IllegalArgumentException for a negative {@code value} or a sector trailer
   * @throws IOException when the block is no value block, the result leaves the signed 32-bit
   *     range, or the card refuses the read
   */
  public void increment(int block, int value) throws IOException {
    intoTransferBuffer("increment", block, value, 1);
  }

  /** As {@link #increment}, subtracting {@code value}. */
  public void decrement(int block, int value) throws IOException {
    intoTransferBuffer("decrement", block, value, -1);
  }

  /** Copies the value block {@code block} into the transfer buffer; as {@link #increment}. */
  public void restore(int block) throws IOException {
    intoTransferBuffer("restore", block, 0, 0);
  }

  /**
   * Writes the transfer buffer to {@code block} as a value block with the address of the block it
   * came from, then reads it back. The reader module writes blocks only, so this needs the
   * block's write permission for the key that authenticated the sector: a card that refuses the
   * write has written nothing. A block whose access bits grant the key decrement but not write (or
   * neither) is refused before anything is written, as the card would refuse the write. Five
   * steps, the trailer's read for the access bits and its proof, the write, the read-back and its
   * proof: at most about 30 × {@link #getTimeout()}.
   *
   * @throws IOException when the buffer is empty, {@code block} lies outside the sector the value
   *     came from (a card refuses that too), its access bits do not let the key write it (nothing
   *     is sent), or the card refuses the write or holds other data
   */
  public void transfer(int block) throws IOException {
    locked(() -> {
      checkBlock(block);
      Integer value = transferValue;
      transferValue = null;
      String what = "transfer(" + block + ")";
      if (isTrailer(block)) throw new IllegalArgumentException(what + ": a sector trailer");
      if (value == null) {
        throw new IOException(what + ": the transfer buffer is empty: increment, decrement or "
            + "restore first");
      }
      if (blockToSector(block) != blockToSector(transferSource)) {
        throw new IOException(what + ": outside sector " + blockToSector(transferSource)
            + ", where the value came from");
      }
      checkTransferable(what, block);
      byte[] data = ValueBlock.encode(value, transferAddress);
      write(block, data);
      verifyWritten(block, data);
      return null;
    });
  }

  /**
   * Refuses, before anything is sent, a transfer the card would refuse: the module writes blocks
   * only, so the key that holds the sector needs the block's write permission, whatever increment
   * or decrement its access bits grant. They are read from the trailer, which every consistent set
   * of them lets the key that holds the sector read; where the card shows none, it decides.
   */
  private void checkTransferable(String what, int block) throws IOException {
    int sector = blockToSector(block), first = sectorToBlock(sector);
    int trailer = first + getBlockCountInSector(sector) - 1;
    byte[] bytes = new byte[BLOCK_SIZE];
    int packed = nativeRead(trailer, bytes);
    int outcome = packed & 0xFF;
    if (outcome == REFUSED) return;
    if (outcome != OK) throw failure(outcome, what, sector);
    confirm(what, trailer, new byte[][] {bytes});
    if (!AccessConditions.isConsistent(bytes)) return;
    AccessConditions conditions = AccessConditions.fromTrailer(bytes);
    boolean keyB = (packed >>> 8 & 1) != 0;
    int group = sector < 32 ? block - first : (block - first) / 5;
    if (conditions.write(group).grants(keyB)) return;
    // Increment is granted only with write; decrement alone in codes 001 and 110.
    String may =
        conditions.decrement(group).grants(keyB) ? "may decrement, not write" : "may not write it";
    int code = conditions.code(group);
    throw new IOException(what + ": block " + block + " (code " + (code >> 2 & 1) + (code >> 1 & 1)
        + (code & 1) + "): key " + (keyB ? "B " : "A ") + may + "; the reader module has no "
        + "value commands, so a transfer is a write: nothing was written");
  }

  private void intoTransferBuffer(String name, int block, int value, int sign) throws IOException {
    String what = name + "(" + block + ")";
    if (value < 0) throw new IllegalArgumentException(what + ": the operand is negative");
    locked(() -> {
      checkBlock(block);
      if (isTrailer(block)) throw new IllegalArgumentException(what + ": a sector trailer");
      transferValue = null;
      byte[] data = readConfirmed(what, block, 1);
      String problem = ValueBlock.problem(data);
      if (problem != null) throw new IOException(what + ": not a value block: " + problem);
      ValueBlock current = ValueBlock.decode(data);
      long result = (long) current.value() + (long) sign * value;
      if (result < Integer.MIN_VALUE || result > Integer.MAX_VALUE) {
        throw new IOException(what + ": " + result + " leaves the signed 32-bit range");
      }
      transferValue = (int) result;
      transferSource = block;
      transferAddress = current.address();
      return null;
    });
  }

  // ---- the MIFARE Application Directory and NDEF ---------------------------------------------

  /**
   * Reads the MIFARE Application Directory, authenticating sector 0 (and sector 16 for MAD v2 on a
   * 2K or 4K card) with the public MAD key A. Per sector, an authentication, three reads and their
   * proof: at most about 30 × {@link #getTimeout()}, 60 × with MAD v2.
   *
   * @throws IOException when sector 0 does not open with that key, its general purpose byte says
   *     the card has no MAD, or a CRC fails
   */
  public Mad readMad() throws IOException {
    return locked(() -> {
      byte[] sector0 = readWithKeyA("readMad", 0, KEY_MIFARE_APPLICATION_DIRECTORY, 1, 3);
      int purpose = sector0[32 + 9] & 0xFF;
      if ((purpose & 0x80) == 0) {
        throw new IOException(String.format(
            "readMad: the general purpose byte of sector 0 is %02X: the card has no MAD", purpose));
      }
      boolean two = (purpose & 0x03) == 2 && sectorCount > 16;
      Mad mad = new Mad(two ? 2 : 1, sector0[1] & 0x3F);
      if (!mad.take(Arrays.copyOf(sector0, 32), 1)) {
        throw new IOException("readMad: the CRC of MAD v1 fails");
      }
      if (two
          && !mad.take(readWithKeyA("readMad", 16, KEY_MIFARE_APPLICATION_DIRECTORY, 64, 3), 17)) {
        throw new IOException("readMad: the CRC of MAD v2 fails");
      }
      return mad;
    });
  }

  /**
   * Reads the NDEF message of the sectors the MAD names (AID E103), authenticating each with the
   * public NFC Forum key A. An Android app wraps the bytes with {@code new NdefMessage(bytes)}.
   * The steps of {@link #readMad}, then per NDEF sector an authentication, a read per data block
   * and their proof: at most about 30 × {@link #getTimeout()} for each sector of 4 blocks.
   *
   * @return the message's bytes; an empty array for an empty message
   * @throws IOException when there is no MAD, no NDEF sector, or no NDEF message TLV
   */
  public byte[] readNdefMessage() throws IOException {
    return locked(() -> {
      byte[] stream = readNdefSectors("readNdefMessage", ndefSectors("readNdefMessage"));
      return NdefTlv.message(stream, "readNdefMessage");
    });
  }

  /**
   * Writes {@code message} as the NDEF message TLV of the sectors the MAD names, each block read
   * back. The steps of {@link #readMad}, then per sector written an authentication and three per
   * block (the write, the read-back and its proof): at most about 60 × {@link #getTimeout()} for
   * each sector of 4 blocks.
   *
   * @throws IllegalArgumentException for a null message
   * @throws IOException when it does not fit (nothing is written), or as {@link #writeBlock}
   */
  public void writeNdefMessage(byte[] message) throws IOException {
    if (message == null) throw new IllegalArgumentException("no message");
    byte[] tlv = NdefTlv.of(message.clone());
    locked(() -> {
      int[] sectors = ndefSectors("writeNdefMessage");
      int capacity = 0;
      for (int sector : sectors) capacity += (getBlockCountInSector(sector) - 1) * BLOCK_SIZE;
      if (tlv.length - 1 > capacity) {  // the terminator may go where the message fills them
        throw new IOException("writeNdefMessage: a message of " + message.length
            + " bytes does not fit in the " + capacity + " bytes of the NDEF sectors");
      }
      byte[] padded = Arrays.copyOf(tlv, Math.min(capacity, (tlv.length + 15) / 16 * 16));
      int at = 0;
      for (int sector : sectors) {
        if (at >= padded.length) break;
        if (!authenticate(sector, false, KEY_NFC_FORUM)) {
          throw new IOException("writeNdefMessage: sector " + sector
              + " does not open with the NFC Forum key A");
        }
        int first = sectorToBlock(sector), trailer = first + getBlockCountInSector(sector) - 1;
        for (int block = first; block < trailer && at < padded.length; ++block, at += BLOCK_SIZE) {
          byte[] data = Arrays.copyOfRange(padded, at, at + BLOCK_SIZE);
          write(block, data);
          verifyWritten(block, data);
        }
      }
      return null;
    });
  }

  /**
   * Lays the card out as an empty NFC Forum tag: MAD v1 (and v2 on 2K and 4K cards) under the MAD
   * key A, every other sector an NDEF sector under the NFC Forum key A, an empty message, and
   * {@code keyB} as every sector's key B. Each sector is opened with the key that last
   * authenticated it, else the factory key A. Block 0 is not written. Per sector, up to two steps
   * to open it and three per block written, the trailer too (the write, the read-back and its
   * proof): at most about 84 × {@link #getTimeout()} for each sector of 4 blocks.
   *
   * @throws IllegalArgumentException unless {@code keyB} is 6 bytes
   * @throws IOException when a sector does not open or the card refuses a write
   */
  public void formatNdef(byte[] keyB) throws IOException {
    if (keyB == null || keyB.length != 6) throw new IllegalArgumentException("a key is 6 bytes");
    byte[] key = keyB.clone();
    locked(() -> {
      boolean two = sectorCount > 16;
      for (int sector = 0; sector < sectorCount; ++sector) {
        openForFormat(sector);
        int first = sectorToBlock(sector), trailer = first + getBlockCountInSector(sector) - 1;
        boolean madSector = sector == 0 || (two && sector == 16);
        byte[] data = new byte[(trailer - first) * BLOCK_SIZE];
        if (sector == 0) System.arraycopy(madPart(1, 15, 0x01, 32), 0, data, 16, 32);
        if (sector == 16 && two) System.arraycopy(madPart(17, 23, 0x00, 48), 0, data, 0, 48);
        if (sector == 1) System.arraycopy(NdefTlv.of(new byte[0]), 0, data, 0, 3);
        for (int block = first; block < trailer; ++block) {
          if (block == 0) continue;
          byte[] one = Arrays.copyOfRange(data, (block - first) * 16, (block - first + 1) * 16);
          write(block, one);
          verifyWritten(block, one);
        }
        byte[] bits = madSector ? new byte[] {0x78, 0x77, (byte) 0x88, (byte) (two ? 0xC2 : 0xC1)}
                                : new byte[] {0x7F, 0x07, (byte) 0x88, 0x40};
        byte[] keyA = madSector ? KEY_MIFARE_APPLICATION_DIRECTORY : KEY_NFC_FORUM;
        byte[] bytes = new byte[16];
        System.arraycopy(keyA, 0, bytes, 0, 6);
        System.arraycopy(bits, 0, bytes, 6, 4);
        System.arraycopy(key, 0, bytes, 10, 6);
        checkWritable(trailer, sector, bytes, true, Collections.<Allow>emptyList());
        write(trailer, bytes);
        verifyTrailerWritten(trailer, bytes);
      }
      return null;
    });
  }


  private void openForFormat(int sector) throws IOException {
    int trailer = sectorToBlock(sector) + getBlockCountInSector(sector) - 1;
    int outcome = nativeRead(trailer, new byte[BLOCK_SIZE]) & 0xFF;
    if (outcome == OK || outcome == REFUSED) return;  // a key the session holds opened it
    if (outcome != NO_KEY) throw failure(outcome, "formatNdef", sector);
    if (!authenticate(sector, false, KEY_DEFAULT)) {
      throw new IOException("formatNdef: sector " + sector + " opens with neither the key that "
          + "last authenticated it nor the factory key A");
    }
  }

  /** A MAD part for {@code count} sectors from {@code first}: NDEF where the card has them. */
  private byte[] madPart(int first, int count, int info, int length) {
    byte[] part = new byte[length];
    part[1] = (byte) info;
    for (int i = 0; i < count; ++i) {
      int aid = first + i < sectorCount ? Mad.AID_NDEF : 0x0005;
      part[2 + 2 * i] = (byte) aid;
      part[3 + 2 * i] = (byte) (aid >>> 8);
    }
    part[0] = (byte) Mad.crc(part, 1, length - 1);
    return part;
  }

  private byte[] readWithKeyA(String what, int sector, byte[] key, int first, int count)
      throws IOException {
    if (!authenticate(sector, false, key)) {
      throw new IOException(what + ": sector " + sector + " does not open with the public key A");
    }
    return readConfirmed(what, first, count);
  }

  private int[] ndefSectors(String what) throws IOException {
    int[] named = readMad().sectorsOf(Mad.AID_NDEF);
    int onCard = 0;  // the sectors come in order, so those on the card come first
    while (onCard < named.length && named[onCard] < sectorCount) ++onCard;
    int[] sectors = Arrays.copyOf(named, onCard);
    if (sectors.length == 0) throw new IOException(what + ": the MAD names no NDEF sector");
    return sectors;
  }

  private byte[] readNdefSectors(String what, int[] sectors) throws IOException {
    java.io.ByteArrayOutputStream stream = new java.io.ByteArrayOutputStream();
    for (int sector : sectors) {
      int first = sectorToBlock(sector), count = getBlockCountInSector(sector) - 1;
      byte[] data = readWithKeyA(what, sector, KEY_NFC_FORUM, first, count);
      stream.write(data, 0, data.length);
    }
    return stream.toByteArray();
  }

  /**
   * What went wrong on the line since the library was loaded, summed over every instance: the
   * replies that did not come in time, were corrupt, belonged to another command, had another
   * status byte or came with more than one frame, and the retries they cost, as the last call
   * that ended left them. No traffic, no waiting.
   *
   * @return {@code {timeouts, corrupt, foreign, otherStatus, ambiguous, retries}}
   */
  public static int[] getLineHealth() {
    return health.clone();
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
