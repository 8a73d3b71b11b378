package android.zarn;

import java.io.IOException;

/**
 * The line to the reader module failed: no reply within the reply window of about one second, a
 * corrupt reply, one that belongs to another command, one with an unexpected status byte, or more
 * than one reply at once; even after the retries. The message names which.
 */
public final class NoReplyException extends IOException {
  private static final long serialVersionUID = 1L;

  NoReplyException(String message) {
    super(message);
  }
}
