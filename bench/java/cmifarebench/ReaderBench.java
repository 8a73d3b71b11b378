package cmifarebench;

import android.zarn.CardWatcher;
import android.zarn.Cmifare;
import android.zarn.MifareClassicReader;
import cmifaretest.SimulatedReader;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * MifareClassicReader against Cmifare.readMifareCard on the same simulated reader: readBlock
 * against one raw read, readSector against the raw reads of its four blocks. Each call answers
 * only once the line has shown its answers were their commands' own, which costs readBlock one
 * exchange beside its read and readSector one beside its four. Five rounds, each alternating the
 * two in runs of 50 after a warm-up: the median of each per round, their ratio, and the median of
 * the five ratios. A raw call makes the reader's session select the card again, once per run,
 * which the median leaves out. Then the cost of a CardWatcher idling with no card in the field, at
 * its default interval and its shortest: polls a second, and the CPU time of its thread a poll.
 * usage: ReaderBench [CALLS]   (default 1000 of each, per round)
 */
public final class ReaderBench {
  private static final int ROUNDS = 5;
  private static final int RUN = 50;

  private interface Call {
    void run() throws Exception;
  }

  private static double median(long[] samples) {
    long[] sorted = samples.clone();
    Arrays.sort(sorted);
    return sorted[sorted.length / 2] / 1e3;
  }

  private static double median(double[] samples) {
    double[] sorted = samples.clone();
    Arrays.sort(sorted);
    return sorted[sorted.length / 2];
  }

  /** {ours, raw}: the median time of each, alternating in runs. */
  private static double[] compare(int calls, Call ours, Call raw) throws Exception {
    long[] oursTimes = new long[calls], rawTimes = new long[calls];
    for (int first = 0; first < calls; first += RUN) {
      int end = Math.min(calls, first + RUN);
      for (int i = first; i < end; ++i) {
        long start = System.nanoTime();
        ours.run();
        oursTimes[i] = System.nanoTime() - start;
      }
      for (int i = first; i < end; ++i) {
        long start = System.nanoTime();
        raw.run();
        rawTimes[i] = System.nanoTime() - start;
      }
    }
    return new double[] {median(oursTimes), median(rawTimes)};
  }

  public static void main(String[] args) throws Exception {
    int calls = args.length > 0 ? Integer.parseInt(args[0]) : 1000;
    final Cmifare module = new Cmifare();
    try (SimulatedReader simulator = new SimulatedReader();
        final MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      reader.findCard();
      if (!reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT)) {
        throw new IllegalStateException("sector 1 refused the factory key");
      }
      final byte[] out = new byte[16];
      Call readBlock = () -> reader.readBlock(4);
      Call readSector = () -> reader.readSector(1);
      Call rawRead = () -> {
        if (module.readMifareCard(4, out) != 16) throw new IllegalStateException("read failed");
      };
      Call rawReads = () -> {
        for (int block = 4; block < 8; ++block) {
          if (module.readMifareCard(block, out) != 16) {
            throw new IllegalStateException("read failed");
          }
        }
      };
      compare(calls / 2, readBlock, rawRead);  // warm-up
      compare(calls / 8, readSector, rawReads);
      double[] blockRatios = new double[ROUNDS], sectorRatios = new double[ROUNDS];
      System.out.printf("%d calls of each per round, alternating in runs of %d%n", calls, RUN);
      for (int round = 0; round < ROUNDS; ++round) {
        double[] block = compare(calls, readBlock, rawRead);
        double[] sector = compare(calls / 4, readSector, rawReads);
        blockRatios[round] = block[0] / block[1];
        sectorRatios[round] = sector[0] / sector[1];
        System.out.printf("round %d: readBlock %7.1f us / one raw read %7.1f us = %.2f;"
                + " readSector %7.1f us / four raw reads %7.1f us = %.2f%n",
            round + 1, block[0], block[1], blockRatios[round], sector[0], sector[1],
            sectorRatios[round]);
      }
      System.out.printf("readBlock / one raw read     median of %d ratios %.2f%n", ROUNDS,
          median(blockRatios));
      System.out.printf("readSector / four raw reads  median of %d ratios %.2f%n", ROUNDS,
          median(sectorRatios));
    }
    watcherIdling(CardWatcher.DEFAULT_INTERVAL_MS);
    watcherIdling(CardWatcher.SHORTEST_INTERVAL_MS);
  }

  /** A CardWatcher polling every {@code intervalMs} for 5 s with no card in the field. */
  private static void watcherIdling(int intervalMs) throws Exception {
    Path trace = Files.createTempFile("readerbench", ".trace");
    ThreadMXBean threads = ManagementFactory.getThreadMXBean();
    try (SimulatedReader simulator = new SimulatedReader("--no-card", "--trace", trace.toString());
        MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      CardWatcher watcher = new CardWatcher(reader, intervalMs, new CardWatcher.Listener() {
        @Override
        public void cardArrived(byte[] uid) {
          throw new IllegalStateException("no card is in the field");
        }

        @Override
        public void cardLeft(byte[] uid) {
          throw new IllegalStateException("no card is in the field");
        }
      });
      watcher.start();
      Thread.sleep(1000);  // warm-up
      long thread = watcherThread().getId();
      long cpu = threads.getThreadCpuTime(thread), polls = polls(trace), start = System.nanoTime();
      Thread.sleep(5000);
      cpu = threads.getThreadCpuTime(thread) - cpu;
      polls = polls(trace) - polls;
      double seconds = (System.nanoTime() - start) / 1e9;
      watcher.stop();
      System.out.printf("CardWatcher every %3d ms, no card: %.1f polls/s, %.0f us of CPU a poll,"
              + " %.3f %% of a core%n",
          intervalMs, polls / seconds, cpu / 1e3 / polls, cpu / 1e9 / seconds * 100);
    } finally {
      Files.delete(trace);
    }
  }

  private static Thread watcherThread() {
    for (Thread thread : Thread.getAllStackTraces().keySet()) {
      if (thread.getName().equals("CardWatcher")) return thread;
    }
    throw new IllegalStateException("no CardWatcher thread");
  }

  /** The seeks in the simulator's trace. */
  private static long polls(Path trace) throws Exception {
    return Files.readAllLines(trace).stream().filter(line -> line.contains(" cmd ")).count();
  }
}
