#include "simulator.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/hex.h"

namespace cmifare_tools {

namespace {

enum class Argument { kNone, kNumber, kOptionalNumber, kBytes };

struct KindName {
  const char *name;
  Fault::Kind kind;
  Argument argument;
};

constexpr KindName kKinds[] = {
    {"noreply", Fault::kNoReply, Argument::kNone},
    {"delay", Fault::kDelay, Argument::kNumber},
    {"badsum", Fault::kBadSum, Argument::kNone},
    {"module", Fault::kModule, Argument::kNumber},
    {"command", Fault::kCommand, Argument::kNumber},
    {"status", Fault::kStatus, Argument::kNumber},
    {"result", Fault::kResult, Argument::kNumber},
    {"short", Fault::kShort, Argument::kNone},
    {"raw", Fault::kRaw, Argument::kBytes},
    {"split", Fault::kSplit, Argument::kNumber},
    {"garbage", Fault::kGarbage, Argument::kBytes},
    {"stale", Fault::kStale, Argument::kOptionalNumber},
    {"hangup", Fault::kHangUp, Argument::kNone},
    {"nowrite", Fault::kNoWrite, Argument::kNone},
    {"twice", Fault::kTwice, Argument::kOptionalNumber},
    {"shift", Fault::kShift, Argument::kOptionalNumber},
};

}  // namespace

bool ParseNumber(const std::string &text, int *number) {
  const bool hex = text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0;
  const std::string digits = hex ? text.substr(2) : text;
  const char *const allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) return false;
  // Past its range strtoll gives LLONG_MAX, which is refused too.
  const long long value = strtoll(digits.c_str(), nullptr, hex ? 16 : 10);
  if (value > INT_MAX) return false;
  *number = static_cast<int>(value);
  return true;
}

namespace {

// The last of `faults` of `kind` (a later one overrides), or null.
const Fault *Last(const std::vector<Fault> &faults, Fault::Kind kind) {
  const auto found = std::find_if(faults.rbegin(), faults.rend(),
                                  [kind](const Fault &fault) { return fault.kind == kind; });
  return found == faults.rend() ? nullptr : &*found;
}

// The reply with the edits of `faults`, in their order: its fields, its
// checksum, its length, or other bytes altogether.
std::vector<uint8_t> Edited(std::vector<uint8_t> reply, const std::vector<Fault> &faults) {
  for (const Fault &fault : faults) {
    const bool field = fault.kind >= Fault::kModule && fault.kind <= Fault::kShort;
    // A reply that a raw fault made shorter than a frame has no fields to edit.
    if (field && reply.size() < 8) continue;
    switch (fault.kind) {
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
        reply[2] = 8;
        break;
      case Fault::kRaw:
        reply = fault.bytes;
        break;
      default:
        break;  // a fault in how the reply goes out, not in its bytes
    }
    if (field) Reseal(reply.data(), reply.size());
  }
  return reply;
}

// What goes out in answer to one command: writes of their own, each after
// a pause.
class Outgoing {
 public:
  struct Write {
    int pause_ms;
    std::vector<uint8_t> bytes;
  };

  // The first write goes out `delay_ms` after the command.
  explicit Outgoing(int delay_ms) : pause_ms_(delay_ms) {}
  // `bytes` go out in the current write.
  void Append(const std::vector<uint8_t> &bytes) {
    if (bytes.empty()) return;
    if (writes_.empty() || pause_ms_ > 0) writes_.push_back(Write{pause_ms_, {}});
    pause_ms_ = 0;
    writes_.back().bytes.insert(writes_.back().bytes.end(), bytes.begin(), bytes.end());
  }
  // What is appended next goes out `pause_ms` later, in a write of its own;
  // 0 does not pause at all, nor does a pause before the first write.
  void Pause(int pause_ms) {
    if (!writes_.empty()) pause_ms_ = std::max(pause_ms_, pause_ms);
  }
  // Keeps the first half of the bytes, in the writes they were in.
  void CutInHalf() {
    size_t total = 0;
    for (const Write &write : writes_) total += write.bytes.size();
    size_t left = total / 2;
    std::vector<Write> kept;
    for (auto write = writes_.begin(); write != writes_.end() && left > 0; ++write) {
      write->bytes.resize(std::min(left, write->bytes.size()));
      left -= write->bytes.size();
      kept.push_back(std::move(*write));
    }
    writes_ = std::move(kept);
  }
  bool empty() const { return writes_.empty(); }
  const std::vector<Write> &writes() const { return writes_; }

 private:
  std::vector<Write> writes_;
  int pause_ms_;
};

struct Delivery {
  int piece = 0;              // the writes go out in pieces of this many bytes; 0: whole
  bool await_reader = false;  // each piece waits until the reader has read the one before
  bool hang_up = false;       // only the first half goes out, then the line is hung up
};

// Adds what goes out for the command itself: garbage and stale copies in the
// order given, `reply`, and its copy.
void AppendReply(const std::vector<Fault> &faults, const std::vector<uint8_t> &previous_reply,
                 const std::vector<uint8_t> &reply, Outgoing *outgoing) {
  for (const Fault &fault : faults) {
    if (fault.kind == Fault::kGarbage) outgoing->Append(fault.bytes);
    if (fault.kind != Fault::kStale) continue;
    outgoing->Append(previous_reply);
    outgoing->Pause(fault.value);
  }
  outgoing->Append(reply);
  if (const Fault *twice = Last(faults, Fault::kTwice)) {
    outgoing->Pause(twice->value);
    outgoing->Append(reply);
  }
}

int DelayOf(const std::vector<Fault> &faults) {
  const Fault *delay = Last(faults, Fault::kDelay);
  return delay == nullptr ? 0 : delay->value;
}

Delivery DeliveryOf(const std::vector<Fault> &faults, const std::vector<uint8_t> &reply) {
  Delivery delivery;
  if (const Fault *split = Last(faults, Fault::kSplit)) delivery.piece = split->value;
  // Pieces of the reply itself each wait for the reader, so that its bytes
  // really come in reads of their own; pieces the size of the reply (a
  // stale or doubled one beside it) keep only the pause.
  delivery.await_reader = delivery.piece > 0 && static_cast<size_t>(delivery.piece) < reply.size();
  delivery.hang_up = Last(faults, Fault::kHangUp) != nullptr;
  return delivery;
}

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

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

// Sends `outgoing` as `delivery` says, each write on a line of the trace.
// Returns true when the line is to be hung up.
bool Send(int master, Outgoing outgoing, const Delivery &delivery, TraceWriter *trace) {
  if (delivery.hang_up) outgoing.CutInHalf();
  char slave_path[128];
  const int slave = delivery.await_reader && ptsname_r(master, slave_path, sizeof slave_path) == 0
                        ? open(slave_path, O_RDWR | O_NOCTTY | O_NONBLOCK)
                        : -1;  // mutate: skip (any negative number is no descriptor)
  for (const Outgoing::Write &write : outgoing.writes()) {
    SleepMs(write.pause_ms);
    if (trace != nullptr) trace->Reply(write.bytes.data(), write.bytes.size());
    const size_t piece =
        delivery.piece > 0 ? static_cast<size_t>(delivery.piece) : write.bytes.size();
    for (size_t sent = 0; sent < write.bytes.size(); sent += piece) {
      if (sent > 0) {
        usleep(2000);
        AwaitTaken(slave);
      }
      WriteAll(master, write.bytes.data() + sent, std::min(write.bytes.size() - sent, piece));
    }
  }
  if (slave >= 0) close(slave);
  return delivery.hang_up;
}

}  // namespace

bool ParseFault(const std::string &text, int *command_number, Fault *fault) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || !ParseNumber(text.substr(0, colon), command_number) ||
      *command_number < 1) {
    return false;
  }
  const std::string fault_text = text.substr(colon + 1);
  const size_t equals = fault_text.find('=');
  const std::string name = fault_text.substr(0, equals);
  const bool has_argument = equals != std::string::npos;
  const std::string argument = has_argument ? fault_text.substr(equals + 1) : "";
  for (const KindName &kind : kKinds) {
    if (name != kind.name) continue;
    *fault = Fault{kind.kind, 0, {}};
    switch (kind.argument) {
      case Argument::kNone:
        return !has_argument;
      case Argument::kNumber:
        return has_argument && ParseNumber(argument, &fault->value);
      case Argument::kOptionalNumber:
        return !has_argument || ParseNumber(argument, &fault->value);
      case Argument::kBytes:
        return ParseHex(argument, &fault->bytes) && !fault->bytes.empty();
    }
  }
  return false;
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
  const std::vector<Fault> faults = FaultsOf(commands_seen_);
  uint8_t answer[kMaxReply];
  const size_t answer_length =
      module_.Answer(frame, length, answer, Last(faults, Fault::kNoWrite) == nullptr);
  if (frame[6] == kWrite) SaveDump();
  const std::vector<uint8_t> reply =
      Edited(std::vector<uint8_t>(answer, answer + answer_length), faults);

  Outgoing outgoing(DelayOf(faults));
  outgoing.Append(held_reply_);
  outgoing.Pause(held_pause_ms_);
  const std::vector<uint8_t> in_place = HoldIfShifted(reply, Last(faults, Fault::kShift));
  const bool answered = Last(faults, Fault::kNoReply) == nullptr;
  if (answered) AppendReply(faults, last_reply_, in_place, &outgoing);
  last_reply_.assign(answer, answer + answer_length);

  const bool hung_up =
      !outgoing.empty() && Send(master, outgoing, DeliveryOf(faults, reply), options_.trace.get());
  if (options_.trace && (!answered || outgoing.empty())) options_.trace->NoReply();
  return hung_up;
}

// A shift sends the previous reply in this one's place: the one held, when
// the command before was shifted too, so that the line stays one reply out
// of step. The reply held is the one computed when its command arrived (the
// card ran the command: a write is stored), with that command's edits; it
// goes out at the next command whatever that one's faults (after a noreply,
// alone), subject to its delay, split and hangup. A noreply on the shifted
// command itself drops only what goes out in its place.
std::vector<uint8_t> Simulator::HoldIfShifted(const std::vector<uint8_t> &reply,
                                              const Fault *shift) {
  if (shift == nullptr) {
    held_reply_.clear();
    return reply;
  }
  std::vector<uint8_t> in_place = held_reply_.empty() ? last_reply_ : std::vector<uint8_t>();
  held_reply_ = reply;
  held_pause_ms_ = shift->value;
  return in_place;
}

std::vector<Fault> Simulator::FaultsOf(int command_number) const {
  std::vector<Fault> faults;
  const auto scripted = options_.faults.find(command_number);
  if (scripted != options_.faults.end()) faults = scripted->second;
  if (options_.fault_every > 0 && command_number % options_.fault_every == 0) {
    faults.push_back(options_.periodic_fault);
  }
  return faults;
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
    Outgoing wire(delay_ms);
    for (const std::vector<uint8_t> &reply : recorded.replies) wire.Append(reply);
    Send(master, wire, Delivery(), options_.trace.get());
    return;
  }
  const uint8_t refused = kBadRequest;
  uint8_t reply[kMaxReply];
  const size_t reply_length =
      BuildReply(kStatusUnknownCommand, length > 6 ? frame[6] : 0, &refused, 1, reply);
  Outgoing wire(0);
  wire.Append(std::vector<uint8_t>(reply, reply + reply_length));
  Send(master, wire, Delivery(), options_.trace.get());
}

void Simulator::SaveDump() const {
  std::string error;
  if (!options_.save || options_.save(module_.card(), &error)) return;
  fprintf(stderr, "cmifare-sim: cannot save the card: %s\n", error.c_str());
}

}  // namespace cmifare_tools
