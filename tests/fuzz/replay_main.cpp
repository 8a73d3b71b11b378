// Replays a fuzz target's corpus as a plain test: each file is one input.
// usage: TARGET_replay DIRECTORY...
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    DIR *directory = opendir(argv[i]);
    if (directory == nullptr) {
      fprintf(stderr, "no corpus at %s\n", argv[i]);
      return 1;
    }
    while (const dirent *entry = readdir(directory)) {
      const std::string path = std::string(argv[i]) + "/" + entry->d_name;
      FILE *file = entry->d_name[0] == '.' ? nullptr : fopen(path.c_str(), "rb");
      if (file == nullptr) continue;
      std::vector<uint8_t> input;
      int byte;
      while ((byte = fgetc(file)) != EOF) input.push_back(static_cast<uint8_t>(byte));
      fclose(file);
      LLVMFuzzerTestOneInput(input.data(), input.size());
      ++inputs;
    }
    closedir(directory);
  }
  printf("replayed %d inputs\n", inputs);
  return inputs > 0 ? 0 : 1;
}
