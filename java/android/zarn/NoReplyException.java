package android.zarn;

import java.io.IOException;

/** The reader module did not answer a command within its reply window of about one second. */
public final class NoReplyException extends IOException {
  private static final long serialVersionUID = 1L;

  NoReplyException() {
    super("no reply from the reader module within 1 s");
  }
}
