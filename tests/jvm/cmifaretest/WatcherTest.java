package cmifaretest;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import android.zarn.CardWatcher;
import android.zarn.MifareClassicReader;
import android.zarn.ValueBlock;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * CardWatcher on the simulated reader: a card arriving, leaving and another in its place (the
 * module's seek replies changed by faults), stopping, a listener that throws, the cost of idling
 * with no card, and polls between the app's own calls.
 */
final class WatcherTest {
  private static final String CARD = "A1 B2 C3 D4";
  private static final String SEEK = " cmd 1E 00 08 05 00 FF 30 5A";
  // The module's seek reply with the UID 11 22 33 44: another card in the field.
  private static final String ANOTHER_CARD = "raw=1E000D0500013001112233440C";

  /** The listener's calls, in order: "arrived A1 B2 C3 D4", "left A1 B2 C3 D4". */
  static class Events implements CardWatcher.Listener {
    final BlockingQueue<String> seen = new LinkedBlockingQueue<>();

    @Override
    public void cardArrived(byte[] uid) {
      seen.add("arrived " + Hex.of(uid));
    }

    @Override
    public void cardLeft(byte[] uid) {
      seen.add("left " + Hex.of(uid));
    }

    /** The next {@code count} calls, waiting for each at most 10 s. */
    List<String> next(int count) throws InterruptedException {
      List<String> calls = new ArrayList<>();
      for (int i = 0; i < count; ++i) {
        String call = seen.poll(10, TimeUnit.SECONDS);
        if (call == null) break;
        calls.add(call);
      }
      return calls;
    }
  }

  /** A watcher that keeps what it reports to onError. */
  static final class Watcher extends CardWatcher {
    final List<String> errors = new CopyOnWriteArrayList<>();

    Watcher(MifareClassicReader reader, int intervalMs, Listener listener) {
      super(reader, intervalMs, listener);
    }

    @Override
    protected void onError(Exception error) {
      errors.add(error.getClass().getSimpleName() + ": " + error.getMessage());
    }
  }

  static int seeks(Path trace) throws IOException {
    return (int) Files.readAllLines(trace).stream().filter(line -> line.contains(SEEK)).count();
  }

  static void awaitStopped(CardWatcher watcher, long withinMs) throws InterruptedException {
    long giveUp = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(withinMs);
    while (watcher.isRunning() && System.nanoTime() < giveUp) Thread.sleep(1);
    assertFalse(watcher.isRunning(), "the watcher's thread still runs after " + withinMs + " ms");
  }

  @Test
  void aCardArrivesLeavesComesBackAndAnotherTakesItsPlace(@TempDir Path folder) throws Exception {
    Path trace = folder.resolve("trace.txt");
    try (SimulatedReader simulator = new SimulatedReader("--trace", trace.toString(),
             "--fault", "2:result=0", "--fault", "4:" + ANOTHER_CARD);
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      Events events = new Events();
      Watcher watcher = new Watcher(reader, 50, events);
      watcher.start();
      assertEquals(List.of("arrived " + CARD, "left " + CARD, "arrived " + CARD, "left " + CARD,
          "arrived 11 22 33 44", "left 11 22 33 44", "arrived " + CARD), events.next(7));
      watcher.stop();
      int polls = seeks(trace);
      Thread.sleep(200);
      assertTrue(seeks(trace) <= polls + 1, "no poll begins once stop() returned");
      assertEquals(List.of(), new ArrayList<>(events.seen), "the same card stays");
      assertEquals(List.of(), watcher.errors);
      awaitStopped(watcher, 500);
    }
  }

  @Test
  void stopEndsTheWatcherAndNothingIsToldAfterIt(@TempDir Path folder) throws Exception {
    Path trace = folder.resolve("trace.txt");
    try (SimulatedReader simulator = new SimulatedReader("--trace", trace.toString(),
             "--fault", "3:" + ANOTHER_CARD);
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      Events events = new Events();
      CardWatcher watcher = new CardWatcher(reader, 5000, events);
      watcher.start();
      assertEquals(List.of("arrived " + CARD), events.next(1));
      assertTrue(watcherThread().isDaemon(), "it keeps no VM alive");
      watcher.stop();
      awaitStopped(watcher, 500);  // woken from its sleep of 5 s
      assertEquals(1, seeks(trace), "asleep when stopped: no poll after the first");
      watcher.stop();
      assertThrows(IllegalStateException.class, watcher::start);

      // Stopped by its own listener as the card leaves: the card after it is not told.
      AtomicReference<CardWatcher> self = new AtomicReference<>();
      Events stopping = new Events() {
        @Override
        public void cardLeft(byte[] uid) {
          super.cardLeft(uid);
          self.get().stop();
        }
      };
      CardWatcher second = new CardWatcher(reader, 50, stopping);
      self.set(second);
      second.start();
      assertEquals(List.of("arrived " + CARD, "left " + CARD), stopping.next(2));
      awaitStopped(second, 500);
      assertEquals(List.of(), new ArrayList<>(stopping.seen), "11 22 33 44 is not told");

      // Interrupted while it sleeps: it stops too.
      CardWatcher third = new CardWatcher(reader, 5000, events);
      third.start();
      assertEquals(List.of("arrived " + CARD), events.next(1));
      watcherThread().interrupt();
      awaitStopped(third, 500);
    }
  }

  @Test
  void closingTheReaderEndsTheWatcherWithinAnInterval() throws Exception {
    try (SimulatedReader simulator = new SimulatedReader()) {
      MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K);
      Events events = new Events();
      CardWatcher watcher = new CardWatcher(reader, 300, events);
      watcher.start();
      assertEquals(List.of("arrived " + CARD), events.next(1));
      reader.close();
      awaitStopped(watcher, 300 + 200);  // the rest of its sleep, then a poll that finds it closed
      assertEquals(List.of(), new ArrayList<>(events.seen), "closing is no departure");
    }
  }

  @Test
  void aListenerThatThrowsAndAPollTheLineFailsAreReportedAndTheWatcherGoesOn(
      @TempDir Path folder) throws Exception {
    // Commands 4 to 6 get no reply: the fourth poll fails, with its resync; a later one finds the
    // card again.
    try (SimulatedReader simulator = new SimulatedReader("--fault", "2:result=0",
             "--fault", "4:noreply", "--fault", "5:noreply", "--fault", "6:noreply");
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      reader.setTimeout(50);
      Events events = new Events() {
        boolean thrown;

        @Override
        public void cardArrived(byte[] uid) {
          super.cardArrived(uid);
          if (thrown) return;
          thrown = true;
          throw new IllegalStateException("the app's own fault");
        }
      };
      Watcher watcher = new Watcher(reader, 50, events);
      watcher.start();
      assertEquals(List.of("arrived " + CARD, "left " + CARD, "arrived " + CARD), events.next(3));
      long giveUp = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
      while (watcher.errors.size() < 2 && System.nanoTime() < giveUp) Thread.sleep(5);
      Thread.sleep(500);  // polls that find the card again
      assertTrue(watcher.isRunning(), "a failed poll does not end the watcher");
      watcher.stop();
      List<String> errors = new ArrayList<>(watcher.errors);
      assertTrue(errors.size() >= 2, "reported: " + errors);
      assertEquals("IllegalStateException: the app's own fault", errors.get(0));
      assertEquals(
          "NoReplyException: CardWatcher poll: no reply from the reader module within 50 ms",
          errors.get(1));
      assertEquals(List.of(), new ArrayList<>(events.seen), "a failed poll is no departure");
    }
  }

  @Test
  void whatGoesWrongIsWrittenToStandardErrorUnlessOnErrorIsOverridden() throws Exception {
    PrintStream standardError = System.err;
    ByteArrayOutputStream written = new ByteArrayOutputStream();
    try (SimulatedReader simulator = new SimulatedReader();
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      Events events = new Events() {
        @Override
        public void cardArrived(byte[] uid) {
          super.cardArrived(uid);
          throw new IllegalStateException("the app's own fault");
        }
      };
      System.setErr(new PrintStream(written, true, StandardCharsets.UTF_8));
      CardWatcher watcher = new CardWatcher(reader, 50, events);
      watcher.start();
      assertEquals(List.of("arrived " + CARD), events.next(1));
      watcher.stop();
    } finally {
      System.setErr(standardError);
    }
    assertEquals("CardWatcher: java.lang.IllegalStateException: the app's own fault\n",
        written.toString(StandardCharsets.UTF_8));
  }

  @Test
  void idlingWithNoCardCostsUnderOnePercentOfACore(@TempDir Path folder) throws Exception {
    Path trace = folder.resolve("trace.txt");
    ThreadMXBean threads = ManagementFactory.getThreadMXBean();
    assertTrue(threads.isThreadCpuTimeSupported());
    try (SimulatedReader simulator =
             new SimulatedReader("--no-card", "--trace", trace.toString());
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      Events events = new Events();
      CardWatcher watcher = new CardWatcher(reader, events);
      watcher.start();
      Thread.sleep(500);  // the first polls, which the VM has still to compile
      long id = watcherThread().getId();
      long cpuBefore = threads.getThreadCpuTime(id), polled = seeks(trace);
      long start = System.nanoTime();
      Thread.sleep(3000);
      double cpu = (threads.getThreadCpuTime(id) - cpuBefore) / 1e9;
      double wall = (System.nanoTime() - start) / 1e9;
      long polls = seeks(trace) - polled;
      watcher.stop();
      assertTrue(polls >= 6 && polls <= 14, polls + " polls in " + wall + " s, every 250 ms");
      // The emulator, which runs the VM's code many times slower, gets its time scale.
      double bound = 0.01 * Integer.getInteger("cmifare.timescale", 1);
      assertTrue(cpu / wall < bound, "the watcher took " + cpu + " s of CPU in " + wall + " s");
      assertEquals(List.of(), new ArrayList<>(events.seen));
    }
  }

  static Thread watcherThread() {
    for (Thread thread : Thread.getAllStackTraces().keySet()) {
      if (thread.getName().equals("CardWatcher")) return thread;
    }
    throw new AssertionError("no thread named CardWatcher");
  }

  @Test
  void pollsBetweenTheAppsCallsLeaveItsWorkToGoOn(@TempDir Path folder) throws Exception {
    Path trace = folder.resolve("trace.txt");
    try (SimulatedReader simulator = new SimulatedReader("--trace", trace.toString());
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      reader.writeBlock(5, ValueBlock.encode(100, 5));
      Events events = new Events();
      CardWatcher watcher = new CardWatcher(reader, 50, events);
      watcher.start();
      assertEquals(List.of("arrived " + CARD), events.next(1));
      reader.decrement(5, 30);
      awaitSeekAfter(trace, seeks(trace));
      reader.transfer(5);
      assertArrayEquals(ValueBlock.encode(70, 5), reader.readBlock(5), "the buffer kept");
      int polled = seeks(trace);
      for (int i = 0; i < 30; ++i) {
        assertArrayEquals(new byte[16], reader.readBlock(4), "read " + i);
        Thread.sleep(10);
      }
      assertTrue(seeks(trace) >= polled + 3, "the watcher polled between the reads");
      watcher.stop();
      assertEquals(List.of(), new ArrayList<>(events.seen));
      List<String> lines = Files.readAllLines(trace);
      for (int i = 0; i + 1 < lines.size(); ++i) {
        assertNotEquals(lines.get(i).contains(" cmd "), lines.get(i + 1).contains(" cmd "),
            "each command answered before the next: line " + (i + 1));
      }
    }
  }

  @Test
  void anotherCardThatAPollFindsTakesWhatTheReaderKnewOfTheFirst() throws Exception {
    // After the app's seek, authentication, read and its proof, the second poll finds another.
    try (SimulatedReader simulator = new SimulatedReader("--fault", "6:" + ANOTHER_CARD);
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(0, MifareClassicReader.KEY_DEFAULT));
      reader.readBlock(0);
      assertEquals(MifareClassicReader.SIZE_1K, reader.getDetectedSize());
      Events events = new Events();
      CardWatcher watcher = new CardWatcher(reader, 50, events);
      watcher.start();
      assertEquals(List.of("arrived " + CARD), events.next(1));
      assertEquals(MifareClassicReader.SIZE_1K, reader.getDetectedSize(), "the same card");
      assertEquals(List.of("left " + CARD, "arrived 11 22 33 44"), events.next(2));
      watcher.stop();
      assertEquals(0, reader.getDetectedSize(), "block 0 of 11 22 33 44 was never read");
    }
  }

  static void awaitSeekAfter(Path trace, int seen) throws Exception {
    long giveUp = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
    while (seeks(trace) <= seen) {
      assertTrue(System.nanoTime() < giveUp, "no poll came");
      Thread.sleep(5);
    }
  }
}
