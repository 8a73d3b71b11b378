#include "reader.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "card/card.h"
#include "cmifare.h"
#include "protocol/protocol_internal.h"
#include "serial/serial_internal.h"

namespace cmifare_cli {

namespace {

namespace card = cmifare::card;
namespace frame = cmifare::frame;

constexpr int kRetries = 2;
// A reply that comes after its window closed must be caught before the
// next command: the line counts as quiet after this long without a byte,
// longer than the latest reply a module is known to send (0.5 s).
constexpr int kQuietMs = 600;
constexpr int kLongestDrainMs = 5000;
constexpr int kRawPolls = 1000;

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

std::string OpenProblem(cmifare::OpenResult result, int error) {
  switch (result) {
    case cmifare::OpenResult::kNodeNotOpened:
      return strerror(error);
    case cmifare::OpenResult::kAttributesUnread:
      return std::string("not a serial line (") + strerror(error) + ")";
    case cmifare::OpenResult::kRateRefused:
      return "the rate is not one the port supports";
    default:
      return std::string("the line settings were refused (") + strerror(error) + ")";
  }
}

// Whether the frame in MsgBuf answers `command` from the card module.
bool ReplyBelongs(uint8_t command) {
  return MsgLen >= frame::kMinLength && MsgBuf[frame::kStatus] == frame::kSuccess &&
         MsgBuf[frame::kCommand] == command && MsgBuf[frame::kModule] == 5;
}

}  // namespace

Reader::~Reader() {
  if (open_) Api_CloseSerial();
}

bool Reader::Open(const std::string &device, int baud, std::string *error) {
  const cmifare::OpenResult result = cmifare::OpenSerialPath(device.c_str(), baud);
  if (result == cmifare::OpenResult::kOpened) {
    open_ = true;
    return true;
  }
  const int cause = errno;
  Api_CloseSerial();
  *error = "cannot open " + device + ": " + OpenProblem(result, cause);
  return false;
}

void Reader::TraceExchange(double sent_at, bool sent, bool timed_out) {
  if (trace_ == nullptr || !sent) return;
  trace_->Command(SentBuf, static_cast<size_t>(SentLen), sent_at);
  const int collected = MsgLen;
  if (collected > 0 && collected <= static_cast<int>(sizeof MsgBuf)) {
    trace_->Reply(MsgBuf, static_cast<size_t>(collected));
  } else if (timed_out) {
    trace_->NoReply();
  }
}

Reader::Step Reader::Once(const Request &request) {
  static const uint8_t kCommandCodes[] = {0x30, 0x34, 0x35, 0x36};
  const uint8_t command = kCommandCodes[static_cast<int>(request.kind)];
  ++exchanges_;
  const double sent_at = trace_ != nullptr ? trace_->Elapsed() : 0;
  int result = card::kFailure;
  int wanted = card::kSuccess;
  switch (request.kind) {
    case Kind::kSeek:
      result = card::Seek(request.out, request.out_length, request.copied);
      wanted = 1;  // the module's result byte for a card found
      break;
    case Kind::kVerify:
      result = card::Verify(request.selector1, request.selector2, request.bytes, 6, 6);
      break;
    case Kind::kRead:
      result = card::Read(request.selector1, request.out, request.out_length);
      wanted = request.out_length;
      break;
    case Kind::kWrite:
      result = card::Write(request.selector1, request.bytes, 16, 16);
      break;
  }
  // The card layer empties the collector before it sends: a frame in it is
  // this command's reply, or one that came in its place.
  const bool replied = MsgLen >= frame::kMinLength;
  TraceExchange(sent_at, replied || result != card::kFailure, result == card::kNoReply);
  if (result == wanted) return Step::kOk;
  if (result == card::kNoReply) return Step::kNoReply;
  if (!replied) return Step::kLineFailed;
  if (!ReplyBelongs(command)) return Step::kForeign;
  last_result_ = MsgLen > frame::kResult + 1 ? MsgBuf[frame::kResult] : -1;
  return Step::kRefused;
}

Outcome Reader::Command(const Request &request) {
  for (int attempt = 0;; ++attempt) {
    const Step step = Once(request);
    if (step != Step::kForeign && step != Step::kNoReply) return OutcomeOf(step);
    if (attempt == kRetries || !Resynchronise(request.kind)) return Outcome::kNoReply;
  }
}

void Reader::DrainUntilQuiet() {
  const double give_up = Now() + kLongestDrainMs / 1000.0;
  uint8_t discarded[1024];
  while (Now() < give_up) {
    pollfd line = {FD_COM, POLLIN, 0};
    const int ready = poll(&line, 1, kQuietMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    if (Api_ReadSerial(discarded, sizeof discarded) == 0) return;  // hung up: nothing to wait for
  }
}

Outcome Reader::OutcomeOf(Step step) {
  switch (step) {
    case Step::kOk:
      return Outcome::kOk;
    case Step::kRefused:
      return Outcome::kRefused;
    case Step::kLineFailed:
      return Outcome::kLineFailed;
    default:
      return Outcome::kNoReply;
  }
}

Outcome Reader::Restore(bool authenticate) {
  uint8_t uid[16];
  int copied = 0;
  const Request seek{Kind::kSeek, 0, 0, nullptr, uid, sizeof uid, &copied};
  const Step selected = Once(seek);
  if (selected != Step::kOk) return OutcomeOf(selected);
  selected_ = true;
  halted_ = false;
  if (!authenticate || sector_ < 0) return Outcome::kOk;
  const Request verify{Kind::kVerify,
                       static_cast<uint8_t>(sector_),
                       static_cast<uint8_t>(key_b_ ? 0x61 : 0x60),
                       key_.data(),
                       nullptr,
                       0,
                       nullptr};
  return OutcomeOf(Once(verify));
}

Outcome Reader::ReselectIfHalted() {
  return halted_ ? Restore(true) : Outcome::kOk;
}

bool Reader::Resynchronise(Kind retried) {
  DrainUntilQuiet();
  selected_ = false;
  if (retried == Kind::kSeek) return true;
  return Restore(retried != Kind::kVerify) == Outcome::kOk;
}

Outcome Reader::Seek(std::vector<uint8_t> *uid) {
  uint8_t received[16];
  int copied = 0;
  const Outcome outcome =
      Command(Request{Kind::kSeek, 0, 0, nullptr, received, sizeof received, &copied});
  selected_ = outcome == Outcome::kOk;
  halted_ = false;
  sector_ = -1;
  if (selected_) uid->assign(received, received + copied);
  return outcome;
}

Outcome Reader::Authenticate(int sector, bool key_b, const Key &key) {
  if (!selected_ || halted_) {
    std::vector<uint8_t> uid;
    const Outcome seek = Seek(&uid);
    if (seek != Outcome::kOk) return seek;
  }
  sector_ = -1;
  const Outcome outcome =
      Command(Request{Kind::kVerify, static_cast<uint8_t>(sector),
                      static_cast<uint8_t>(key_b ? 0x61 : 0x60), key.data(), nullptr, 0, nullptr});
  if (outcome == Outcome::kOk) {
    sector_ = sector;
    key_b_ = key_b;
    key_ = key;
  } else {
    selected_ = false;  // a refused key leaves the card unselected
  }
  return outcome;
}

Outcome Reader::ReadBlock(int block, Block *data) {
  if (const Outcome reselected = ReselectIfHalted(); reselected != Outcome::kOk) return reselected;
  const Outcome outcome = Command(Request{Kind::kRead, static_cast<uint8_t>(block), 0, nullptr,
                                          data->data(), static_cast<int>(data->size()), nullptr});
  halted_ = outcome == Outcome::kRefused;
  return outcome;
}

Outcome Reader::WriteBlock(int block, const Block &data) {
  if (const Outcome reselected = ReselectIfHalted(); reselected != Outcome::kOk) return reselected;
  const Outcome outcome = Command(
      Request{Kind::kWrite, static_cast<uint8_t>(block), 0, data.data(), nullptr, 0, nullptr});
  halted_ = outcome == Outcome::kRefused;
  return outcome;
}

Outcome Reader::Raw(int module, int command, const std::vector<uint8_t> &payload, RawReply *reply) {
  selected_ = false;  // the module's state is whatever the frame made it
  sector_ = -1;
  ++exchanges_;
  const double sent_at = trace_ != nullptr ? trace_->Elapsed() : 0;
  ClearPacket();
  if (SentPacket(module, command, payload.data(), static_cast<int>(payload.size())) < 1) {
    return Outcome::kLineFailed;
  }
  const bool replied = cmifare::AwaitFrame(kRawPolls);
  TraceExchange(sent_at, true, !replied);
  if (!replied) return Outcome::kNoReply;
  const int length = MsgLen;
  reply->status = MsgBuf[frame::kStatus];
  reply->command = MsgBuf[frame::kCommand];
  reply->has_result = length > frame::kResult + 1;
  reply->result = reply->has_result ? MsgBuf[frame::kResult] : 0;
  reply->payload.assign(MsgBuf + std::min(length - 1, static_cast<int>(frame::kReplyPayload)),
                        MsgBuf + length - 1);
  return Outcome::kOk;
}

}  // namespace cmifare_cli
