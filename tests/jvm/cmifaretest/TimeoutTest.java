package cmifaretest;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import android.zarn.Cmifare;
import android.zarn.MifareClassicReader;
import android.zarn.NoReplyException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * setTimeout: the reply window of a reader's calls, and with it the bound of each step, on a
 * silent line and on a slow one; Cmifare's window stays one second.
 */
final class TimeoutTest {
  @ParameterizedTest(name = "{0} ms")
  @ValueSource(ints = {Integer.MIN_VALUE, -1, 0, 49, 5001, Integer.MAX_VALUE})
  void aTimeoutOutsideFiftyToFiveThousandMillisecondsIsRefused(int ms) throws Exception {
    try (SimulatedReader simulator = new SimulatedReader();
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      IllegalArgumentException refused =
          assertThrows(IllegalArgumentException.class, () -> reader.setTimeout(ms));
      assertEquals("a timeout of " + ms + " ms: it is 50 to 5000 ms", refused.getMessage());
      assertEquals(1000, reader.getTimeout(), "unchanged");
      for (int accepted : new int[] {50, 5000, 1000}) {
        reader.setTimeout(accepted);
        assertEquals(accepted, reader.getTimeout());
      }
    }
  }

  @Test
  void aShortTimeoutEndsACallOnASilentLineWithinItsBound() throws Exception {
    List<String> silent = new ArrayList<>();
    for (int command = 3; command <= 12; ++command) {
      silent.addAll(List.of("--fault", command + ":noreply"));
    }
    try (SimulatedReader simulator = new SimulatedReader(silent.toArray(new String[0]));
         MifareClassicReader reader = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      reader.findCard();
      assertTrue(reader.authenticateSectorWithKeyA(1, MifareClassicReader.KEY_DEFAULT));
      reader.setTimeout(200);
      long start = System.nanoTime();
      NoReplyException lost = assertThrows(NoReplyException.class, () -> reader.readBlock(4));
      double seconds = (System.nanoTime() - start) / 1e9;
      assertEquals(
          "readBlock(4): no reply from the reader module within 200 ms", lost.getMessage());
      // readBlock's bound is two steps of six timeouts, 2.4 s; with the default, its first step
      // alone takes 6 s here.
      assertTrue(seconds >= 0.6 && seconds < 2.4, "the call ended after " + seconds + " s");
    }
  }

  @Test
  void theTimeoutIsTheInstancesOwnAndCmifareKeepsOneSecond() throws Exception {
    // Each seek's reply comes 300 ms late: past a window of 250 ms, within one of 1 s.
    try (SimulatedReader simulator = new SimulatedReader("--fault", "1:delay=300",
             "--fault", "3:delay=300", "--fault", "4:delay=300");
         MifareClassicReader brief = MifareClassicReader.open(MifareClassicReader.SIZE_1K);
         MifareClassicReader patient = MifareClassicReader.open(MifareClassicReader.SIZE_1K)) {
      brief.setTimeout(250);
      int timeouts = MifareClassicReader.getLineHealth()[0];
      assertArrayEquals(Hex.bytes("A1 B2 C3 D4"), brief.findCard(), "found once the line resyncs");
      assertEquals(timeouts + 1, MifareClassicReader.getLineHealth()[0], "the late reply missed");

      assertArrayEquals(Hex.bytes("A1 B2 C3 D4"), patient.findCard());
      assertEquals(timeouts + 1, MifareClassicReader.getLineHealth()[0], "the late reply taken");

      byte[] uid = new byte[16];
      assertEquals(1, new Cmifare().seek(uid), "Cmifare waits its second");
      assertArrayEquals(Hex.bytes("A1 B2 C3 D4"), Arrays.copyOf(uid, 4));
    }
  }
}
