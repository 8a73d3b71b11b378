// Writes the manual page (man) or the bash completion script (completion)
// to standard output, for the build to install.
#include <stdio.h>
#include <string.h>

#include "command_line/manual.h"

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "man") == 0) {
    return fputs(cmifare_cli::ManualPage().c_str(), stdout) < 0;
  }
  if (argc == 2 && strcmp(argv[1], "completion") == 0) {
    return fputs(cmifare_cli::BashCompletion().c_str(), stdout) < 0;
  }
  fputs("usage: cmifare-manual man|completion\n", stderr);
  return 2;
}
