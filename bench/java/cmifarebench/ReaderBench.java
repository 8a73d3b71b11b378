package cmifarebench;

import android.zarn.Cmifare;
import android.zarn.MifareClassicReader;
import cmifaretest.SimulatedReader;
import java.util.Arrays;

/**
 * MifareClassicReader.readBlock against Cmifare.readMifareCard on the same simulated reader,
 * alternating in runs of 50, after a warm-up: the median of each and their ratio. A raw call makes
 * the reader's session select the card again, once per run, which the median leaves out.
 * usage: ReaderBench [READS]   (default 5000)
 */
public final class ReaderBench {
  private static double median(long[] samples) {
    long[] sorted = samples.clone();
    Arrays.sort(sorted);
    return sorted[sorted.length / 2] / 1e3;
  }

  public static void main(String[] args) throws Exception {
    int reads = args.length > 0 ? Integer.parseInt(args[0]) : 5000;
    Cmifare raw = new Cmifare();
    try (SimulatedReader simulator = new SimulatedReader();
        MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      reader.findCard();
      if (!reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT)) {
        throw new IllegalStateException("sector 1 refused the factory key");
      }
      byte[] out = new byte[16];
      for (int i = 0; i < reads / 2; ++i) {  // warm-up
        reader.readBlock(4);
        raw.readMifareCard(4, out);
      }
      final int run = 50;
      long[] ours = new long[reads], native_ = new long[reads];
      for (int first = 0; first < reads; first += run) {
        int end = Math.min(reads, first + run);
        for (int i = first; i < end; ++i) {
          long start = System.nanoTime();
          reader.readBlock(4);
          ours[i] = System.nanoTime() - start;
        }
        for (int i = first; i < end; ++i) {
          long start = System.nanoTime();
          if (raw.readMifareCard(4, out) != 16) throw new IllegalStateException("read failed");
          native_[i] = System.nanoTime() - start;
        }
      }
      System.out.printf("reads: %d each, alternating in runs of %d, after %d each to warm up%n",
          reads, run, reads / 2);
      System.out.printf("MifareClassicReader.readBlock  median %7.1f us%n", median(ours));
      System.out.printf("Cmifare.readMifareCard         median %7.1f us%n", median(native_));
      System.out.printf("ratio                          median %7.2f%n",
          median(ours) / median(native_));
    }
  }
}
