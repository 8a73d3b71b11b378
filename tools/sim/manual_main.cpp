// Writes the manual page cmifare-sim(1), or with `completion` its bash
// completion script, to standard output, from the usage text in FILE (what
// cmifare-sim --help prints), for the build to install.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "manual.h"

int main(int argc, char **argv) {
  const bool completion = argc == 3 && strcmp(argv[1], "completion") == 0;
  if (argc != 2 && !completion) {
    fputs(
        "usage: cmifare-sim-manual [completion] FILE   (FILE: the output of cmifare-sim --help)\n",
        stderr);
    return 2;
  }
  const char *path = argv[argc - 1];
  std::ifstream file(path);
  if (!file) {
    fprintf(stderr, "cmifare-sim-manual: cannot read %s: %s\n", path, strerror(errno));
    return 1;
  }
  std::ostringstream usage;
  usage << file.rdbuf();
  std::string text, error;
  const bool built = completion ? cmifare_tools::SimulatorCompletion(usage.str(), &text, &error)
                                : cmifare_tools::SimulatorManualPage(
                                      usage.str(), "cmifare " CMIFARE_VERSION, &text, &error);
  if (!built) {
    fprintf(stderr, "cmifare-sim-manual: %s: %s\n", path, error.c_str());
    return 1;
  }
  return fputs(text.c_str(), stdout) < 0;
}
