package cmifaretest;

import android.zarn.MifareClassicReader;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * The simulated reader module, {@code cmifare-sim}, as a child process that publishes the reader's
 * node. Its path and the node come from the system properties {@code cmifare.sim} and {@code
 * cmifare.node}; its trace goes to this process's standard error.
 */
public final class SimulatedReader implements AutoCloseable {
  private final Process process;

  public SimulatedReader(String... options) throws IOException {
    List<String> command = new ArrayList<>();
    command.add(System.getProperty("cmifare.sim"));
    command.add("--node");
    command.add(System.getProperty("cmifare.node"));
    command.addAll(List.of(options));
    process =
        new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
    BufferedReader output =
        new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
    String line = output.readLine();
    if (!"ready".equals(line)) throw new IOException("cmifare-sim did not start: " + line);
  }

  @Override
  public void close() {
    process.destroy();
    try {
      process.waitFor(5, TimeUnit.SECONDS);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  /** What a test does with an open reader. */
  public interface ReaderBody {
    void run(MifareClassicReader reader) throws Exception;
  }

  /** Runs {@code body} with a reader for a card of {@code size} on a simulator with {@code options}. */
  public static void withReader(int size, List<String> options, ReaderBody body) throws Exception {
    try (SimulatedReader simulator = new SimulatedReader(options.toArray(new String[0]));
        MifareClassicReader reader = MifareClassicReader.open(size)) {
      body.run(reader);
    }
  }
}
