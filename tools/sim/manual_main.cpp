// Writes the manual page cmifare-sim(1) to standard output, from the usage
// text in FILE (what cmifare-sim --help prints), for the build to install.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "manual.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: cmifare-sim-manual FILE   (FILE: the output of cmifare-sim --help)\n", stderr);
    return 2;
  }
  std::ifstream file(argv[1]);
  if (!file) {
    fprintf(stderr, "cmifare-sim-manual: cannot read %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  std::ostringstream usage;
  usage << file.rdbuf();
  std::string page, error;
  if (!cmifare_tools::SimulatorManualPage(usage.str(), "cmifare " CMIFARE_VERSION, &page, &error)) {
    fprintf(stderr, "cmifare-sim-manual: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  return fputs(page.c_str(), stdout) < 0;
}
