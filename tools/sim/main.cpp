// cmifare-sim: a reader module with a MIFARE Classic card, on a
// pseudo-terminal published under a device node name.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

#include "common/hex.h"
#include "common/pty_node.h"
#include "card_file.h"
#include "common/trace.h"
#include "simulator.h"

namespace {

using namespace cmifare_tools;

std::atomic<bool> stop_requested{false};

void RequestStop(int) {
  stop_requested = true;
}

constexpr char kUsage[] =
    "usage: cmifare-sim --node PATH [options]\n"
    "  --node PATH       publish the line's slave side as a symbolic link at PATH (not over\n"
    "                    another running simulator's, nor over anything but a link)\n"
    "  --card mini|1k|2k|4k  a factory-fresh card of that type (default 1k)\n"
    "  --dump FILE       load the card from FILE if it exists, a dump as cmifare writes it:\n"
    "                    .eml, .json, .mct, or bin (.bin, .mfd, .dump or any other name,\n"
    "                    320, 1024, 2048 or 4096 bytes); its size gives the type; save it\n"
    "                    there, in the same format, after every write\n"
    "  --uid HEX         UID, 4 or 7 bytes (default A1B2C3D4)\n"
    "  --no-card         no card in the field\n"
    "  --card-after MS   no card in the field until MS ms after \"ready\", then the card\n"
    "  --card-for MS     the card leaves the field MS ms after it came\n"
    "  --trace FILE      one line per frame or time-out to FILE (- for standard error)\n"
    "  --fault N:KIND    fault in the reply to the Nth command: noreply, delay=MS, badsum,\n"
    "                    module=X, command=X, status=X, result=X, short, raw=HEX, split=K,\n"
    "                    garbage=HEX, hangup, nowrite, or:\n"
    "      stale         the previous command's reply just ahead of the reply, in one write\n"
    "      stale=MS      the previous command's reply, then MS ms later the reply: two writes\n"
    "      twice         the reply twice, in one write\n"
    "      twice=MS      the reply, then MS ms later its copy: two writes\n"
    "      shift         the previous reply in its place; this one goes out with the next\n"
    "      shift=MS      the same, this one MS ms ahead of the next reply: two writes\n"
    "  --fault-every N:KIND  the same fault in the reply to every Nth command\n"
    "  --replay FILE     answer from a recorded trace instead of the card\n"
    "  --replay-timing   keep the recorded gaps between command and reply\n"
    "  -h, --help        this text\n"
    "Prints \"ready\" on standard output once the node is published; stops on SIGTERM or\n"
    "SIGINT, or after a hangup fault. Exits 2 on a usage error or a file it cannot use\n"
    "(--dump, --trace, --replay), before \"ready\"; 1 when the node cannot be published,\n"
    "or when a replay did not go as recorded.\n"
    "example: cmifare-sim --node /tmp/ttyMT2 --card 4k --trace -\n";

int UsageError(const std::string &message) {
  fprintf(stderr, "cmifare-sim: %s\n%s", message.c_str(), kUsage);
  return 2;
}

struct Arguments {
  std::string node, dump, card_type = "1k", trace, replay;
  std::vector<uint8_t> uid;
  bool card_present = true, card_given = false, help = false;
  std::optional<int> card_after_ms, card_for_ms;
  SimulatorOptions options;
};

bool ParseArguments(int argc, char **argv, Arguments *arguments, std::string *error) {
  enum {
    kNode = 256,
    kCard,
    kDump,
    kUid,
    kNoCard,
    kCardAfter,
    kCardFor,
    kTrace,
    kFault,
    kFaultEvery,
    kReplay,
    kTiming,
    kHelp,
  };
  static const option kOptions[] = {
      {"node", required_argument, nullptr, kNode},
      {"card", required_argument, nullptr, kCard},
      {"dump", required_argument, nullptr, kDump},
      {"uid", required_argument, nullptr, kUid},
      {"no-card", no_argument, nullptr, kNoCard},
      {"card-after", required_argument, nullptr, kCardAfter},
      {"card-for", required_argument, nullptr, kCardFor},
      {"trace", required_argument, nullptr, kTrace},
      {"fault", required_argument, nullptr, kFault},
      {"fault-every", required_argument, nullptr, kFaultEvery},
      {"replay", required_argument, nullptr, kReplay},
      {"replay-timing", no_argument, nullptr, kTiming},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int choice;
  while ((choice = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1) {
    const std::string value = optarg != nullptr ? optarg : "";
    int number;
    Fault fault;
    switch (choice) {
      case kNode:
        arguments->node = value;
        break;
      case kCard:
        arguments->card_type = value;
        arguments->card_given = true;
        break;
      case 'h':
      case kHelp:
        arguments->help = true;
        return true;
      case kDump:
        arguments->dump = value;
        break;
      case kTrace:
        arguments->trace = value;
        break;
      case kReplay:
        arguments->replay = value;
        break;
      case kTiming:
        arguments->options.replay_timing = true;
        break;
      case kNoCard:
        arguments->card_present = false;
        break;
      case kCardAfter:
      case kCardFor:
        if (!ParseNumber(value, &number)) {
          *error = std::string(choice == kCardAfter ? "--card-after" : "--card-for") +
                   " takes a number of milliseconds, not \"" + value + "\"";
          return false;
        }
        (choice == kCardAfter ? arguments->card_after_ms : arguments->card_for_ms) = number;
        break;
      case kUid:
        if (!ParseHex(value, &arguments->uid) ||
            (arguments->uid.size() != 4 && arguments->uid.size() != 7)) {
          *error = "--uid takes 4 or 7 hex bytes, not \"" + value + "\"";
          return false;
        }
        break;
      case kFault:
        if (!ParseFault(value, &number, &fault)) {
          *error = "bad --fault \"" + value + "\"";
          return false;
        }
        arguments->options.faults[number].push_back(fault);
        break;
      case kFaultEvery:
        if (!ParseFault(value, &arguments->options.fault_every,
                        &arguments->options.periodic_fault)) {
          *error = "bad --fault-every \"" + value + "\"";
          return false;
        }
        break;
      default:
        *error = std::string("unknown option or missing value: ") + argv[optind - 1];
        return false;
    }
  }
  if (optind < argc) {
    *error = std::string("unexpected argument ") + argv[optind];
    return false;
  }
  if (arguments->node.empty()) {
    *error = "--node is required";
    return false;
  }
  if (!arguments->card_present && (arguments->card_after_ms || arguments->card_for_ms)) {
    *error = "--no-card does not go with --card-after or --card-for";
    return false;
  }
  return true;
}

// When the card is in the field, counted from "ready".
CardPresence PresenceOf(const Arguments &arguments) {
  if (!arguments.card_present) return {CardPresence::kNever, CardPresence::kNever};
  CardPresence presence;
  presence.arrives_ms = arguments.card_after_ms.value_or(0);
  if (arguments.card_for_ms) presence.leaves_ms = presence.arrives_ms + *arguments.card_for_ms;
  return presence;
}

// The card the module starts with: from the dump file if there is one,
// else factory-fresh.
bool MakeCard(const Arguments &arguments, CardFile *dump, Card *card, std::string *error) {
  Geometry geometry;
  if (!Geometry::FromName(arguments.card_type, &geometry)) {
    *error = "--card takes mini, 1k, 2k or 4k, not \"" + arguments.card_type + "\"";
    return false;
  }
  const std::vector<uint8_t> uid =
      arguments.uid.empty() ? std::vector<uint8_t>(kDefaultUid, kDefaultUid + 4) : arguments.uid;
  *card = Card::FactoryFresh(geometry, uid.data(), uid.size());
  bool loaded = false;  // mutate: skip (Load always sets it, and no dump warns of nothing)
  if (dump != nullptr && !(dump->Load(card, &loaded, error) && dump->CheckWritable(error))) {
    return false;
  }
  if (loaded && arguments.card_given && card->geometry.blocks() != geometry.blocks()) {
    fprintf(stderr,
            "cmifare-sim: warning: --card %s, but %s holds a %s card: the dump's is served\n",
            arguments.card_type.c_str(), arguments.dump.c_str(), card->geometry.name());
  }
  if (loaded && !arguments.uid.empty()) {
    if (uid.size() != card->uid_length || !std::equal(uid.begin(), uid.end(), card->uid)) {
      fprintf(stderr,
              "cmifare-sim: warning: --uid %s, but block 0 of %s begins %s: the card answers "
              "the seek with --uid, and block 0 stays as the dump has it\n",
              ToHex(uid.data(), uid.size()).c_str(), arguments.dump.c_str(),
              ToHex(card->uid, card->uid_length).c_str());
    }
    memcpy(card->uid, uid.data(), uid.size());
    card->uid_length = uid.size();
  }
  return true;
}

// A node that is already there is replaced only when it is a link no
// running simulator serves: one that leads to a terminal still open is
// another simulator's line, and anything but a link is no node of ours.
bool NodeIsFree(const std::string &node, std::string *error) {
  struct stat status;
  if (lstat(node.c_str(), &status) != 0) return true;
  if (!S_ISLNK(status.st_mode)) {
    *error = node + " exists and is no link a simulator published: not replaced";
    return false;
  }
  char target[PATH_MAX];
  const ssize_t length = readlink(node.c_str(), target, sizeof target - 1);
  if (length <= 0) return true;
  target[length] = '\0';
  if (strncmp(target, "/dev/pts/", 9) != 0 || access(target, F_OK) != 0) return true;
  *error = node + " is published by another running simulator (it leads to " + std::string(target) +
           "): stop that one or choose another --node";
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  Arguments arguments;
  std::string error;
  if (!ParseArguments(argc, argv, &arguments, &error)) return UsageError(error);
  if (arguments.help) {
    fputs(kUsage, stdout);
    return 0;
  }
  std::optional<CardFile> dump;
  if (!arguments.dump.empty()) dump.emplace(arguments.dump);
  Card card;
  if (!MakeCard(arguments, dump ? &*dump : nullptr, &card, &error)) {
    fprintf(stderr, "cmifare-sim: %s\n", error.c_str());
    return 2;
  }
  SimulatorOptions &options = arguments.options;
  if (dump) {
    options.save = [file = *dump](const Card &card, std::string *error) {
      return file.Save(card, error);
    };
  }
  if (!arguments.replay.empty()) {
    options.replaying = true;
    if (!ReadRecording(arguments.replay, &options.recording, &error)) {
      fprintf(stderr, "cmifare-sim: %s\n", error.c_str());
      return 2;
    }
  }
  if (!arguments.trace.empty()) {
    options.trace = std::make_shared<TraceWriter>();
    if (!options.trace->Open(arguments.trace)) {
      fprintf(stderr, "cmifare-sim: cannot write the trace to %s: %s\n", arguments.trace.c_str(),
              strerror(errno));
      return 2;
    }
  }
  if (!NodeIsFree(arguments.node, &error)) {
    fprintf(stderr, "cmifare-sim: %s\n", error.c_str());
    return 1;
  }
  PtyNode line;
  if (!line.Open(arguments.node)) {
    fprintf(stderr, "cmifare-sim: cannot publish %s: %s\n", arguments.node.c_str(),
            strerror(errno));
    return 1;
  }
  signal(SIGTERM, RequestStop);
  signal(SIGINT, RequestStop);
  signal(SIGPIPE, SIG_IGN);
  printf("ready\n");
  fflush(stdout);

  Simulator simulator(ReaderModule(card, PresenceOf(arguments)), options);
  if (simulator.Serve(line.master(), stop_requested)) line.HangUp();
  if (!options.replaying) return 0;
  fprintf(stderr, "replay: %d of %zu recorded commands matched (%d commands seen)\n",
          simulator.commands_matched(), options.recording.size(), simulator.commands_seen());
  return simulator.replay_held() ? 0 : 1;
}
