// Captures what the library prints to standard output.
#ifndef CMIFARE_TESTS_STDOUT_CAPTURE_H
#define CMIFARE_TESTS_STDOUT_CAPTURE_H

#include <stdio.h>
#include <unistd.h>

#include <string>

class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    file_ = tmpfile();
    dup2(fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() { Stop(); }

  // Everything printed since the capture began.
  std::string Stop() {
    if (saved_ >= 0) {
      fflush(stdout);
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
      rewind(file_);
      char chunk[256];
      size_t got;
      while ((got = fread(chunk, 1, sizeof chunk, file_)) > 0) text_.append(chunk, got);
      fclose(file_);
    }
    return text_;
  }

 private:
  int saved_ = -1;
  FILE *file_ = nullptr;
  std::string text_;
};

#endif  // CMIFARE_TESTS_STDOUT_CAPTURE_H
