package android.zarn;

import java.io.IOException;

/**
 * The card has left the field, or another card took its place: a seek found no card, or one with
 * another UID. Find the card again with {@link MifareClassicReader#findCard()}.
 */
public final class CardLostException extends IOException {
  private static final long serialVersionUID = 1L;

  CardLostException(String message) {
    super(message);
  }
}
