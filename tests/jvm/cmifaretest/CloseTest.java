package cmifaretest;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import android.zarn.MifareClassicReader;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * close() from another thread while a call waits on a silent line: it returns at once, the call
 * ends with an IOException saying the reader was closed, and the reader opens again. The methods
 * that need no traffic never wait for the call.
 */
final class CloseTest {
  // 100 ms; the emulator, which slows the VM down, gets its time scale.
  private static final long BOUND_NS =
      TimeUnit.MILLISECONDS.toNanos(100) * Integer.getInteger("cmifare.timescale", 1);
  private static final byte[] DATA = Hex.bytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");

  interface Call {
    void run(MifareClassicReader reader) throws IOException;
  }

  /** A call on its own thread: when it ended, and how. */
  private static final class Worker {
    final CompletableFuture<Long> endedAt = new CompletableFuture<>();
    volatile Throwable thrown;

    Worker(MifareClassicReader reader, Call call) {
      Thread thread = new Thread(() -> {
        try {
          call.run(reader);
        } catch (Throwable e) {
          thrown = e;
        }
        endedAt.complete(System.nanoTime());
      });
      thread.start();
    }

    long end() throws Exception {
      return endedAt.get(20, TimeUnit.SECONDS);
    }
  }

  /** Waits until the simulator's trace shows {@code count} commands. */
  static void awaitCommands(Path trace, int count) throws Exception {
    long giveUp = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
    while (commands(trace) < count) {
      assertTrue(System.nanoTime() < giveUp, "the trace never showed command " + count);
      Thread.sleep(2);
    }
  }

  static int commands(Path trace) throws IOException {
    if (!Files.exists(trace)) return 0;
    return (int) Files.readAllLines(trace).stream().filter(line -> line.contains(" cmd ")).count();
  }

  static Stream<Arguments> blockedCalls() {
    Call read = reader -> reader.readBlock(4);
    Call write = reader -> reader.writeBlock(4, DATA);
    Call format = reader -> reader.formatNdef(MifareClassicReader.KEY_DEFAULT);
    return Stream.of(
        // what, the call (after a seek and an authentication), where it waits, the command that
        // gets no reply, how long after it went out to close
        Arguments.of("readBlock(4)", read, "waiting for its reply", 3, 0),
        Arguments.of("writeBlock(4)", write, "waiting for its reply", 3, 0),
        // The reply window of 1 s passed: the session waits for the line to stay quiet 0.6 s.
        Arguments.of("readBlock(4)", read, "waiting for the line to go quiet", 3, 1300),
        // formatNdef authenticates sector 0 with a call of its own, then writes block 1.
        Arguments.of("writeBlock(1)", format, "after a call within the call", 4, 0));
  }

  @ParameterizedTest(name = "{0}, {2}")
  @MethodSource("blockedCalls")
  void closeReturnsAtOnceAndTheCallEndsSayingTheReaderWasClosed(String name, Call call,
      String where, int silent, int afterMs, @TempDir Path folder) throws Exception {
    Path trace = folder.resolve("trace.txt");
    try (SimulatedReader simulator =
             new SimulatedReader("--trace", trace.toString(), "--fault", silent + ":noreply")) {
      MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K);
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      Worker worker = new Worker(reader, call);
      awaitCommands(trace, silent);
      Thread.sleep(afterMs);

      long start = System.nanoTime();
      reader.close();
      long closed = System.nanoTime();
      assertTrue(closed - start < BOUND_NS, where + ": close() took " + (closed - start) + " ns");
      long ended = worker.end();
      assertTrue(ended - start < BOUND_NS,
          where + ": the call ended " + (ended - start) + " ns after close() began");
      assertNotNull(worker.thrown, where + ": the call reported itself done");
      assertEquals(IOException.class, worker.thrown.getClass(), where);
      assertEquals(name + ": cancelled: the reader was closed", worker.thrown.getMessage());
      assertFalse(reader.isOpen());
      assertEquals(List.of(), openTerminals(), where + ": the port closed once the call left");
      assertEquals(silent, commands(trace), where + ": nothing sent after the cut");

      try (MifareClassicReader again = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
        assertArrayEquals(Hex.bytes("A1 B2 C3 D4"), again.findCard(), where);
        assertTrue(again.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT), where);
        assertEquals(16, again.readBlock(4).length, where);
      }
    }
  }

  @Test
  void whatNeedsNoTrafficNeverWaitsForACall(@TempDir Path folder) throws Exception {
    Path trace = folder.resolve("trace.txt");
    try (SimulatedReader simulator =
             new SimulatedReader("--trace", trace.toString(), "--fault", "2:noreply");
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_4K)) {
      reader.findCard();
      Worker worker =
          new Worker(reader, r -> r.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      awaitCommands(trace, 2);
      long start = System.nanoTime();
      assertTrue(reader.isOpen());
      assertEquals(MifareClassicReader.SIZE_4K, reader.getSize());
      assertEquals(40, reader.getSectorCount());
      assertEquals(256, reader.getBlockCount());
      assertEquals(16, reader.getBlockCountInSector(39));
      assertEquals(240, reader.sectorToBlock(39));
      assertEquals(39, reader.blockToSector(255));
      assertEquals(0, reader.getDetectedSize());
      assertEquals(6, MifareClassicReader.getLineHealth().length);
      long took = System.nanoTime() - start;
      assertTrue(took < BOUND_NS, "they took " + took + " ns beside a waiting call");
      assertFalse(worker.endedAt.isDone(), "the call still waits");
      reader.close();
      worker.end();
    }
  }

  @Test
  void closingAnotherInstanceLeavesTheCallToFinish(@TempDir Path folder) throws Exception {
    Path trace = folder.resolve("trace.txt");
    try (SimulatedReader simulator =
             new SimulatedReader("--trace", trace.toString(), "--fault", "3:noreply");
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      byte[][] read = new byte[1][];
      Worker worker = new Worker(reader, r -> read[0] = r.readBlock(4));
      awaitCommands(trace, 3);
      long start = System.nanoTime();
      MifareClassicReader other = MifareClassicReader.open(MifareClassicReader.SIZE_4K);
      other.close();
      assertTrue(System.nanoTime() - start < BOUND_NS, "open and close of another instance");
      assertThrows(IllegalStateException.class, other::findCard);
      worker.end();
      assertEquals(null, worker.thrown, "the call went on after its reply was lost");
      assertArrayEquals(new byte[16], read[0]);
      int[] health = MifareClassicReader.getLineHealth();
      assertTrue(health[0] >= 1 && health[5] >= 1, "the lost reply, then a retry, counted");
      assertArrayEquals(new byte[16], reader.readBlock(4), "the port stayed open");
    }
  }

  @Test
  void aCallCutShortLeavesTheOtherInstancesCallsToRun(@TempDir Path folder) throws Exception {
    Path trace = folder.resolve("trace.txt");
    try (SimulatedReader simulator =
             new SimulatedReader("--trace", trace.toString(), "--fault", "3:noreply");
         MifareClassicReader other = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K);
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      Worker worker = new Worker(reader, r -> r.readBlock(4));
      awaitCommands(trace, 3);
      reader.close();
      worker.end();
      assertEquals("readBlock(4): cancelled: the reader was closed", worker.thrown.getMessage());
      assertEquals(1, openTerminals().size(), "the port stays open for the other instance");
      assertArrayEquals(Hex.bytes("A1 B2 C3 D4"), other.findCard());
      assertTrue(other.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      assertArrayEquals(new byte[16], other.readBlock(4));
    }
  }

  @Test
  void aPortThatDoesNotOpenAsATerminalIsLeftClosed(@TempDir Path folder) throws Exception {
    Path node = Path.of(System.getProperty("cmifare.node"));
    Path file = Files.createFile(folder.resolve("not-a-terminal"));
    Files.deleteIfExists(node);
    Files.createSymbolicLink(node, file);
    try {
      IOException refused = assertThrows(IOException.class,
          () -> MifareClassicReader.open(MifareClassicReader.SIZE_1K));
      assertEquals("cannot open the reader's port /dev/ttyMT2", refused.getMessage());
      assertEquals(List.of(), openDescriptorsOf(file), "the node opened, and was closed again");
    } finally {
      Files.delete(node);
    }
  }

  /** This process's descriptors that lead to {@code file}. */
  static List<Path> openDescriptorsOf(Path file) throws IOException {
    try (Stream<Path> descriptors = Files.list(Path.of("/proc/self/fd"))) {
      return descriptors.filter(fd -> {
        try {
          return Files.readSymbolicLink(fd).equals(file);
        } catch (IOException e) {
          return false;  // the listing's own descriptor, closed meanwhile
        }
      }).toList();
    }
  }

  @Test
  void closingAReaderThatWaitsForNothingClosesThePort() throws Exception {
    try (SimulatedReader simulator = new SimulatedReader()) {
      MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K);
      reader.findCard();
      reader.close();
      assertEquals(List.of(), openTerminals(), "no descriptor of a terminal is left open");
    }
  }

  /** The pseudo-terminals this process holds open, beside its standard streams. */
  static List<String> openTerminals() throws IOException {
    try (Stream<Path> descriptors = Files.list(Path.of("/proc/self/fd"))) {
      return descriptors.filter(fd -> Integer.parseInt(fd.getFileName().toString()) > 2).map(fd -> {
        try {
          return Files.readSymbolicLink(fd).toString();
        } catch (IOException e) {
          return "";  // the listing's own descriptor, closed meanwhile
        }
      }).filter(target -> target.startsWith("/dev/pts/")).toList();
    }
  }
}
