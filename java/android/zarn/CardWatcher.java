package android.zarn;

import java.io.IOException;
import java.util.Arrays;

/**
 * Watches the reader's field for cards, on a thread of its own (a daemon thread named
 * "CardWatcher", which keeps no VM alive): it looks for a card every interval and tells its {@link
 * Listener} when one arrives and when it leaves, so that an app need not call {@link
 * MifareClassicReader#findCard} in a loop of its own.
 *
 * <pre>{@code
 * CardWatcher watcher = new CardWatcher(reader, new CardWatcher.Listener() {
 *   public void cardArrived(byte[] uid) { ... }   // on the watcher's thread
 *   public void cardLeft(byte[] uid) { ... }
 * });
 * watcher.start();
 * ...
 * watcher.stop();                                  // in onPause(), say: it never waits for a poll
 * }</pre>
 *
 * <p>Each poll is a seek under the reader's lock: it waits for a call under way and never comes
 * between the exchanges of one. A card found again keeps what the reader knows of it (its keys,
 * its size, a value in the transfer buffer), so a poll between two of the app's calls leaves its
 * work to go on, as a {@link Cmifare} call does; the card is selected again and the next block
 * command authenticates its sector again. A card leaves when a seek finds none, or another card
 * ({@link Listener#cardLeft} for the one, then {@link Listener#cardArrived} for the other). A poll
 * the line fails changes nothing; it is reported to {@link #onError}.
 *
 * <p>Between polls the thread sleeps. It ends at once on {@link #stop()} (a poll under way first
 * ends as any call does, its result dropped) or when it is interrupted, and within one interval of
 * the reader's {@link MifareClassicReader#close()} (at once when that cuts a poll short).
 */
public class CardWatcher implements AutoCloseable {
  /** What the watcher tells, on its own thread, one call at a time. */
  public interface Listener {
    /** A card came into the field; it is selected. {@code uid}: its UID, a new array. */
    void cardArrived(byte[] uid);

    /** The card with {@code uid} (a new array) left the field, or another took its place. */
    void cardLeft(byte[] uid);
  }

  /** The interval between polls unless given: 250 ms. */
  public static final int DEFAULT_INTERVAL_MS = 250;
  /** The shortest interval between polls: 50 ms. */
  public static final int SHORTEST_INTERVAL_MS = 50;

  private final MifareClassicReader reader;
  private final Listener listener;
  private final long intervalNs;
  private final Thread thread;
  // Guarded by this.
  private boolean started;
  private boolean stopped;
  // The watcher's thread only: the UID of the card in the field, or null.
  private byte[] present;

  /** A watcher of {@code reader}'s field that polls every 250 ms once started. */
  public CardWatcher(MifareClassicReader reader, Listener listener) {
    this(reader, DEFAULT_INTERVAL_MS, listener);
  }

  /**
   * A watcher of {@code reader}'s field that polls every {@code intervalMs} once started.
   *
   * @throws IllegalArgumentException for an interval below 50 ms, or a null reader or listener
   */
  public CardWatcher(MifareClassicReader reader, int intervalMs, Listener listener) {
    if (reader == null || listener == null) {
      throw new IllegalArgumentException("a watcher needs a reader and a listener");
    }
    if (intervalMs < SHORTEST_INTERVAL_MS) {
      throw new IllegalArgumentException("an interval of " + intervalMs + " ms: it is at least "
          + SHORTEST_INTERVAL_MS + " ms");
    }
    this.reader = reader;
    this.listener = listener;
    this.intervalNs = intervalMs * 1000000L;
    this.thread = new Thread(this::watch, "CardWatcher");
    thread.setDaemon(true);
  }

  /**
   * Starts polling, the first poll at once.
   *
   * @throws IllegalStateException when started before
   */
  public synchronized void start() {
    if (started) throw new IllegalStateException("the watcher was started before");
    started = true;
    thread.start();
  }

  /**
   * Stops polling: once this returns the listener is not called again, and no poll begins. Waits
   * only for a listener call under way on the watcher's thread; callable from the listener, and
   * on the UI thread. Stopping twice, or before starting, does nothing.
   */
  public synchronized void stop() {
    stopped = true;
    notifyAll();
  }

  /** As {@link #stop()}. */
  @Override
  public void close() {
    stop();
  }

  /** Whether the watcher's thread still runs: from {@link #start()} until it has stopped. */
  public boolean isRunning() {
    return thread.isAlive();
  }

  /**
   * Called on the watcher's thread, never after {@link #stop()} returns, for a listener that threw
   * (a {@link RuntimeException}) and for a poll the line failed (an {@link IOException}): the
   * watcher goes on either way. This one writes the error to standard error (logcat on Android);
   * override it to do otherwise.
   */
  protected void onError(Exception error) {
    System.err.println("CardWatcher: " + error);
  }

  private void watch() {
    for (boolean first = true; awaitTurn(first); first = false) {
      byte[] uid;
      try {
        uid = reader.pollCard();
      } catch (IllegalStateException closed) {  // the reader was closed while the watcher slept
        return;
      } catch (IOException e) {
        if (!reader.isOpen()) return;  // close() cut the poll short
        report(e);
        continue;
      }
      tell(uid);
    }
  }

  /** Sleeps out the interval after a poll; false once stopped. */
  private synchronized boolean awaitTurn(boolean first) {
    long end = System.nanoTime() + (first ? 0 : intervalNs);
    for (long left; !stopped && (left = end - System.nanoTime()) > 0; ) {
      try {
        wait(left / 1000000 + 1);
      } catch (InterruptedException e) {
        stopped = true;
      }
    }
    return !stopped;
  }

  private synchronized void tell(byte[] uid) {
    if (stopped || Arrays.equals(uid, present)) return;
    byte[] left = present;
    present = uid;
    if (left != null) safely(() -> listener.cardLeft(left.clone()));
    if (uid != null && !stopped) safely(() -> listener.cardArrived(uid.clone()));
  }

  private void safely(Runnable call) {
    try {
      call.run();
    } catch (RuntimeException e) {
      report(e);
    }
  }

  private synchronized void report(Exception error) {
    if (!stopped) onError(error);
  }
}
