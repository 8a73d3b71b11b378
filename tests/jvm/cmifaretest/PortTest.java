package cmifaretest;

import android.zarn.Cmifare;
import java.nio.file.Files;
import java.nio.file.Path;

/** open and close from Java, on the reader's node published by the simulator, and without it. */
public final class PortTest {
  public static void main(String[] args) throws Exception {
    Cmifare reader = new Cmifare();
    Check.equal("close before any open", 0, reader.close());

    Files.deleteIfExists(Path.of(System.getProperty("cmifare.node")));
    Check.equal("open with the node missing", -1, reader.open());
    Check.equal("close after a failed open", 0, reader.close());

    try (SimulatedReader simulator = new SimulatedReader()) {
      Check.equal("open", 0, reader.open());
      Check.equal("open again", 0, reader.open());
      Check.equal("close", 0, reader.close());
      Check.equal("close again", 0, reader.close());

      Cmifare other = new Cmifare();
      Check.equal("open through one instance", 0, other.open());
      Check.equal("close through another", 0, reader.close());
    }
    System.exit(Check.exitStatus());
  }
}
