package cmifaretest;

import static org.junit.jupiter.api.Assertions.assertEquals;

import android.zarn.Cmifare;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;

/** open and close from Java, on the reader's node published by the simulator, and without it. */
final class PortTest {
  @Test
  void openAndClose() throws Exception {
    Cmifare reader = new Cmifare();
    assertEquals(0, reader.close(), "close before any open");

    Files.deleteIfExists(Path.of(System.getProperty("cmifare.node")));
    assertEquals(-1, reader.open(), "open with the node missing");
    assertEquals(0, reader.close(), "close after a failed open");

    try (SimulatedReader simulator = new SimulatedReader()) {
      assertEquals(0, reader.open(), "open");
      assertEquals(0, reader.open(), "open again");
      assertEquals(0, reader.close(), "close");
      assertEquals(0, reader.close(), "close again");

      Cmifare other = new Cmifare();
      assertEquals(0, other.open(), "open through one instance");
      assertEquals(0, reader.close(), "close through another");
    }
  }
}
