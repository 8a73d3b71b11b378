package android.zarn;

/**
 * The card reader module on the device's UART, through the native library {@code cmifare}.
 *
 * <p>Every instance drives the same single port and reply buffer: the library keeps its state
 * per process, not per object. Call {@link #open()}, then any number of card commands, then
 * {@link #close()}, one call at a time. A card command blocks its thread for up to about one
 * second while it waits for the module's reply.
 *
 * <p>Results shared by every method: {@code 0} success, {@code -1} failure (the port was not
 * opened, the command was not sent, its arguments were refused, the reply did not belong to the
 * command, or the module reported a failure), {@code -2} no complete reply within about one
 * second. No method throws.
 *
 * <p>Only the low 8 bits of each {@code int} selector are sent to the module.
 */
public class Cmifare {
  static {
    System.loadLibrary("cmifare");
  }

  /**
   * Opens the reader's port ({@code /dev/ttyMT2}, 3,500,000 bit/s, raw 8N1).
   *
   * @return {@code 0} when the port is open and configured, else {@code -1}; after {@code -1}
   *     the port may still be open, and {@link #close()} releases it
   */
  public native int open();

  /**
   * Closes the reader's port.
   *
   * @return {@code 0}, also when no port was open
   */
  public native int close();

  /**
   * Looks for a card in the reader's field (command 0x30).
   *
   * @param out receives the reply's payload (the card's UID when one is found); it must have room
   *     for it, at most 246 bytes
   * @return the module's result byte, {@code 0} to {@code 255}, with the payload copied into
   *     {@code out}; {@code -1} when {@code out} is null or too short, the command was not sent or
   *     the reply did not belong to it; {@code -2} when no reply came
   */
  public native int seek(byte[] out);

  /**
   * Authenticates with a key (command 0x34).
   *
   * @param selector1 first selector byte, e.g. the sector
   * @param selector2 second selector byte, e.g. the key type
   * @param bytes the key bytes
   * @param n how many bytes of {@code bytes} to send: {@code 0} to {@code 1022}, at most {@code
   *     bytes.length}
   * @return {@code 0} when the module reports success; {@code -1} when it reports a failure, the
   *     arguments are refused, the command was not sent or the reply did not belong to it; {@code
   *     -2} when no reply came
   */
  public native int verifyMifareCard(int selector1, int selector2, byte[] bytes, int n);

  /**
   * Reads from the card (command 0x35).
   *
   * @param selector the selector byte, e.g. the block number
   * @param out receives the data read; it must have room for it (16 bytes for a block)
   * @return the number of bytes copied into {@code out} when the module reports success; {@code
   *     -1} when it reports a failure, {@code out} is null or too short, the command was not sent
   *     or the reply did not belong to it; {@code -2} when no reply came
   */
  public native int readMifareCard(int selector, byte[] out);

  /**
   * Writes to the card (command 0x36).
   *
   * @param selector the selector byte, e.g. the block number
   * @param bytes the data to write
   * @param n how many bytes of {@code bytes} to send: {@code 0} to {@code 1023}, at most {@code
   *     bytes.length}
   * @return {@code 0} when the module reports success; {@code -1} when it reports a failure, the
   *     arguments are refused, the command was not sent or the reply did not belong to it; {@code
   *     -2} when no reply came
   */
  public native int writeMifareCard(int selector, byte[] bytes, int n);
}
