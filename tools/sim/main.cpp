// cmifare-sim: a reader module with a MIFARE Classic 1K card, on a
// pseudo-terminal published under a device node name.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "common/hex.h"
#include "common/pty_node.h"
#include "simulator.h"

namespace {

std::atomic<bool> stop_requested{false};

void RequestStop(int) {
  stop_requested = true;
}

constexpr char kUsage[] =
    "usage: cmifare-sim --node PATH [options]\n"
    "  --node PATH       publish the line's slave side as a symbolic link at PATH\n"
    "  --dump FILE       load the card from FILE (1024 bytes) if it exists; save it there\n"
    "                    after every write\n"
    "  --uid HEX         UID of a factory-fresh card (4 bytes, default A1B2C3D4)\n"
    "  --no-card         no card in the field\n"
    "  --trace           hex of every frame on standard error\n"
    "  --fault N:KIND    fault in the reply to the Nth command: noreply, delay=MS, badsum,\n"
    "                    module=X, command=X, status=X, result=X, short, raw=HEX, split=K,\n"
    "                    garbage=HEX, stale, hangup\n"
    "  --fault-every N:KIND  the same fault in the reply to every Nth command\n"
    "Prints \"ready\" on standard output once the node is published; stops on SIGTERM or\n"
    "SIGINT, or after a hangup fault.\n";

bool LoadCard(const std::string &path, cmifare_tools::Card *card) {
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  const size_t got = fread(card->bytes, 1, sizeof card->bytes, file);
  fclose(file);
  return got == sizeof card->bytes;
}

int Fail(const char *message) {
  fprintf(stderr, "cmifare-sim: %s\n%s", message, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace cmifare_tools;
  std::string node, dump;
  std::vector<uint8_t> uid(kDefaultUid, kDefaultUid + 4);
  bool card_present = true;
  SimulatorOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--no-card") {
      card_present = false;
    } else if (option == "--trace") {
      options.trace = true;
    } else if (option == "--node" && has_value) {
      node = argv[++i];
    } else if (option == "--dump" && has_value) {
      dump = argv[++i];
    } else if (option == "--uid" && has_value) {
      if (!ParseHex(argv[++i], &uid) || uid.size() != 4) return Fail("--uid takes 4 hex bytes");
    } else if (option == "--fault" && has_value) {
      int number;
      Fault fault;
      if (!ParseFault(argv[++i], &number, &fault)) return Fail("bad --fault");
      options.faults[number].push_back(fault);
    } else if (option == "--fault-every" && has_value) {
      if (!ParseFault(argv[++i], &options.fault_every, &options.periodic_fault)) {
        return Fail("bad --fault-every");
      }
    } else {
      return Fail(("unknown option " + option).c_str());
    }
  }
  if (node.empty()) return Fail("--node is required");

  Card card = Card::FactoryFresh(uid.data());
  if (!dump.empty()) {
    if (!LoadCard(dump, &card)) card = Card::FactoryFresh(uid.data());
    options.dump_path = dump;
  }
  PtyNode line;
  if (!line.Open(node)) {
    fprintf(stderr, "cmifare-sim: cannot publish %s: %s\n", node.c_str(), strerror(errno));
    return 1;
  }
  signal(SIGTERM, RequestStop);
  signal(SIGINT, RequestStop);
  signal(SIGPIPE, SIG_IGN);
  printf("ready\n");
  fflush(stdout);

  Simulator simulator(ReaderModule(card, card_present), options);
  if (simulator.Serve(line.master(), stop_requested)) line.HangUp();
  return 0;
}
