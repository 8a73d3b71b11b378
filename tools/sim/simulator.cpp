#include "simulator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/hex.h"

namespace cmifare_tools {

namespace {

struct KindName {
  const char *name;
  Fault::Kind kind;
  bool takes_value;
  bool takes_bytes;
};

constexpr KindName kKinds[] = {
    {"noreply", Fault::kNoReply, false, false}, {"delay", Fault::kDelay, true, false},
    {"badsum", Fault::kBadSum, false, false},   {"module", Fault::kModule, true, false},
    {"command", Fault::kCommand, true, false},  {"status", Fault::kStatus, true, false},
    {"result", Fault::kResult, true, false},    {"short", Fault::kShort, false, false},
    {"raw", Fault::kRaw, false, true},          {"split", Fault::kSplit, true, false},
    {"garbage", Fault::kGarbage, false, true},  {"stale", Fault::kStale, false, false},
    {"hangup", Fault::kHangUp, false, false},   {"nowrite", Fault::kNoWrite, false, false},
    {"twice", Fault::kTwice, false, false},
};

// Waits until the reader on `slave` has read what was sent to it: the bytes
// reach the slave's queue a moment after the write (20 ms at most, or a
// fast reader took them unseen), then leave it, a second at most.
void AwaitTaken(int slave) {
  bool arrived = false;
  for (int waited_ms = 0; slave >= 0 && waited_ms < 1000; ++waited_ms) {
    int unread = 0;
    if (ioctl(slave, FIONREAD, &unread) != 0) return;
    arrived = arrived || unread > 0;
    if (unread == 0 && (arrived || waited_ms >= 20)) return;
    usleep(1000);
  }
}

}  // namespace

bool ParseFault(const std::string &text, int *command_number, Fault *fault) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  char *end = nullptr;
  *command_number = static_cast<int>(strtol(text.c_str(), &end, 10));
  if (end != text.c_str() + colon || *command_number < 1) return false;
  const std::string fault_text = text.substr(colon + 1);
  const size_t equals = fault_text.find('=');
  const std::string name = fault_text.substr(0, equals);
  const std::string argument = equals == std::string::npos ? "" : fault_text.substr(equals + 1);
  for (const KindName &kind : kKinds) {
    if (name != kind.name) continue;
    if ((kind.takes_value || kind.takes_bytes) == argument.empty()) return false;
    fault->kind = kind.kind;
    if (kind.takes_bytes) return ParseHex(argument, &fault->bytes) && !fault->bytes.empty();
    if (kind.takes_value) {
      fault->value = static_cast<int>(strtol(argument.c_str(), &end, 0));
      return *end == '\0' && fault->value >= 0;
    }
    return true;
  }
  return false;
}

bool LoadCard(const std::string &path, Card *card, bool *existed, std::string *error) {
  FILE *file = fopen(path.c_str(), "rb");
  *existed = file != nullptr;
  if (file == nullptr) {
    if (errno == ENOENT) return true;
    *error = path + ": " + strerror(errno);
    return false;
  }
  std::vector<uint8_t> contents(kMaxCardSize + 1);
  const size_t size = fread(contents.data(), 1, contents.size(), file);
  fclose(file);
  if (Card::FromDump(contents.data(), size, card)) return true;
  *error = path + ": " + std::to_string(size) +
           " bytes is no card size (320 Mini, 1024 1K, 2048 2K, 4096 4K)";
  return false;
}

bool SaveCard(const std::string &path, const Card &card, std::string *error) {
  FILE *file = fopen(path.c_str(), "wb");
  const size_t size = static_cast<size_t>(card.geometry.size());
  bool saved = file != nullptr && fwrite(card.bytes, 1, size, file) == size;
  if (file != nullptr) saved = fclose(file) == 0 && saved;
  if (!saved) *error = path + ": " + strerror(errno);
  return saved;
}

void WriteAll(int fd, const uint8_t *bytes, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
}

bool Simulator::Serve(int master, const std::atomic<bool> &stop) {
  uint8_t received[4096];
  while (!stop.load()) {
    pollfd ready = {master, POLLIN, 0};
    if (poll(&ready, 1, 20) <= 0) continue;
    const ssize_t count = read(master, received, sizeof received);
    if (count <= 0) {
      usleep(1000);  // no slave open at the moment
      continue;
    }
    for (ssize_t i = 0; i < count; ++i) {
      if (reader_.Feed(received[i]) && Respond(master, reader_.frame(), reader_.length())) {
        return true;
      }
    }
  }
  return false;
}

bool Simulator::Respond(int master, const uint8_t *frame, size_t length) {
  ++commands_seen_;
  if (options_.trace) options_.trace->Command(frame, length);
  if (options_.replaying) {
    Replay(master, frame, length);
    return false;
  }
  std::vector<Fault> faults = options_.faults[commands_seen_];
  if (options_.fault_every > 0 && commands_seen_ % options_.fault_every == 0) {
    faults.push_back(options_.periodic_fault);
  }
  const bool store_writes = std::none_of(faults.begin(), faults.end(), [](const Fault &fault) {
    return fault.kind == Fault::kNoWrite;
  });
  uint8_t answer[kMaxReply];
  const size_t answer_length = module_.Answer(frame, length, answer, store_writes);
  if (frame[6] == kWrite) SaveDump();

  std::vector<uint8_t> reply(answer, answer + answer_length);
  std::vector<uint8_t> wire;
  bool send = true, hang_up = false;
  int delay_ms = 0, piece = 0;
  for (const Fault &fault : faults) {
    const bool edited = fault.kind >= Fault::kModule && fault.kind <= Fault::kShort;
    // A reply that a raw fault made shorter than a frame has no fields to edit.
    if (edited && reply.size() < 8) continue;
    switch (fault.kind) {
      case Fault::kNoReply:
        send = false;
        break;
      case Fault::kDelay:
        delay_ms = fault.value;
        break;
      case Fault::kBadSum:
        reply.back() = static_cast<uint8_t>(reply.back() + 1);
        break;
      case Fault::kModule:
        reply[3] = static_cast<uint8_t>(fault.value);
        break;
      case Fault::kCommand:
        reply[6] = static_cast<uint8_t>(fault.value);
        break;
      case Fault::kStatus:
        reply[5] = static_cast<uint8_t>(fault.value);
        break;
      case Fault::kResult:
        reply[7] = static_cast<uint8_t>(fault.value);
        break;
      case Fault::kShort:
        reply.resize(8);
        break;
      case Fault::kRaw:
        reply = fault.bytes;
        break;
      case Fault::kSplit:
        piece = fault.value;
        break;
      case Fault::kGarbage:
        wire.insert(wire.end(), fault.bytes.begin(), fault.bytes.end());
        break;
      case Fault::kStale:
        wire.insert(wire.end(), last_reply_.begin(), last_reply_.end());
        break;
      case Fault::kHangUp:
        hang_up = true;
        break;
      case Fault::kNoWrite:
      case Fault::kTwice:
        break;  // taken into account by the answer, or when the reply goes out
    }
    if (edited) {
      if (fault.kind == Fault::kShort) reply[2] = 8;
      Reseal(reply.data(), reply.size());
    }
  }
  last_reply_.assign(answer, answer + answer_length);
  if (!send) {
    if (options_.trace) options_.trace->NoReply();
    return false;
  }
  wire.insert(wire.end(), reply.begin(), reply.end());
  if (std::any_of(faults.begin(), faults.end(),
                  [](const Fault &fault) { return fault.kind == Fault::kTwice; })) {
    wire.insert(wire.end(), reply.begin(), reply.end());
  }
  // Pieces of the reply itself each wait for the reader, so that its bytes
  // really come in reads of their own; pieces the size of the reply (a
  // stale or doubled one beside it) keep only the pause.
  const bool await_reader = piece > 0 && static_cast<size_t>(piece) < reply.size();
  return Send(master, std::move(wire), delay_ms, piece, await_reader, hang_up);
}

// Answers with what followed the same command in the recording, in order.
// A command that differs is reported, with both frames and its position,
// and gets status byte 2.
void Simulator::Replay(int master, const uint8_t *frame, size_t length) {
  const std::vector<uint8_t> command(frame, frame + length);
  const size_t position = static_cast<size_t>(commands_seen_ - 1);
  if (position >= options_.recording.size()) {
    fprintf(stderr, "replay: command %d: %s comes after the end of the recording\n", commands_seen_,
            ToHex(frame, length).c_str());
  } else if (options_.recording[position].command != command) {
    const RecordedExchange &recorded = options_.recording[position];
    fprintf(stderr,
            "replay: command %d differs from the recording (line %d)\n  got      %s\n"
            "  recorded %s\n",
            commands_seen_, recorded.line, ToHex(frame, length).c_str(),
            ToHex(recorded.command.data(), recorded.command.size()).c_str());
  } else {
    ++commands_matched_;
    const RecordedExchange &recorded = options_.recording[position];
    if (recorded.replies.empty()) {
      if (options_.trace) options_.trace->NoReply();
      return;
    }
    const int delay_ms =
        options_.replay_timing ? static_cast<int>(recorded.gap_seconds * 1000 + 0.5) : 0;
    std::vector<uint8_t> wire;
    for (const std::vector<uint8_t> &reply : recorded.replies) {
      wire.insert(wire.end(), reply.begin(), reply.end());
    }
    Send(master, std::move(wire), delay_ms, 0, false, false);
    return;
  }
  const uint8_t refused = kBadRequest;
  uint8_t reply[kMaxReply];
  const size_t reply_length =
      BuildReply(kStatusUnknownCommand, length > 6 ? frame[6] : 0, &refused, 1, reply);
  Send(master, std::vector<uint8_t>(reply, reply + reply_length), 0, 0, false, false);
}

bool Simulator::Send(int master, std::vector<uint8_t> wire, int delay_ms, int piece,
                     bool await_reader, bool hang_up) {
  if (delay_ms > 0) usleep(static_cast<useconds_t>(delay_ms) * 1000);
  if (hang_up) wire.resize(wire.size() / 2);
  if (options_.trace) options_.trace->Reply(wire.data(), wire.size());
  if (piece <= 0) piece = static_cast<int>(wire.size());
  char slave_path[128];
  const int slave = await_reader && ptsname_r(master, slave_path, sizeof slave_path) == 0
                        ? open(slave_path, O_RDWR | O_NOCTTY | O_NONBLOCK)
                        : -1;
  for (size_t sent = 0; sent < wire.size(); sent += piece) {
    if (sent > 0) {
      usleep(2000);
      AwaitTaken(slave);
    }
    WriteAll(master, wire.data() + sent, std::min(wire.size() - sent, static_cast<size_t>(piece)));
  }
  if (slave >= 0) close(slave);
  return hang_up;
}

void Simulator::SaveDump() const {
  std::string error;
  if (options_.dump_path.empty() || SaveCard(options_.dump_path, module_.card(), &error)) return;
  fprintf(stderr, "cmifare-sim: cannot save the card: %s\n", error.c_str());
}

}  // namespace cmifare_tools
