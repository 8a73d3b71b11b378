package cmifaretest;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * A card image for the simulator's {@code --dump}: a factory-fresh 1K card (UID A1 B2 C3 D4, data
 * blocks zero, trailers FF..FF FF 07 80 69 FF..FF), with the blocks a test gives it.
 */
final class CardImage {
  private final byte[] bytes = new byte[1024];

  CardImage() {
    byte[] fresh = Hex.bytes("FF FF FF FF FF FF FF 07 80 69 FF FF FF FF FF FF");
    for (int sector = 0; sector < 16; ++sector) {
      System.arraycopy(fresh, 0, bytes, (sector * 4 + 3) * 16, 16);
    }
    block(0, "A1 B2 C3 D4 04 08 04 00 00 00 00 00 00 00 00 00");
  }

  /** Block {@code block} holds the 16 bytes of {@code hex}. */
  CardImage block(int block, String hex) {
    System.arraycopy(Hex.bytes(hex), 0, bytes, block * 16, 16);
    return this;
  }

  /** The image, written to card.bin in {@code folder}. */
  Path in(Path folder) throws IOException {
    Path dump = folder.resolve("card.bin");
    Files.write(dump, bytes);
    return dump;
  }
}
