#include "card_commands/reader.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

namespace cmifare_cli {

namespace {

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

}  // namespace

Reader::Reader() : observer_{&Reader::Sent, &Reader::Received, &Reader::TimedOut, this} {
  session_.set_observer(&observer_);
}

Reader::~Reader() {
  if (open_) session_.Close();
}

void Reader::Sent(void *context, const unsigned char *bytes, int length) {
  Reader *reader = static_cast<Reader *>(context);
  if (reader->trace_ != nullptr) reader->trace_->Command(bytes, static_cast<size_t>(length));
}

void Reader::Received(void *context, const unsigned char *bytes, int length) {
  Reader *reader = static_cast<Reader *>(context);
  if (reader->trace_ != nullptr) reader->trace_->Reply(bytes, static_cast<size_t>(length));
}

void Reader::TimedOut(void *context) {
  Reader *reader = static_cast<Reader *>(context);
  if (reader->trace_ != nullptr) reader->trace_->NoReply();
}

bool Reader::Open(const std::string &device, int baud, std::string *error) {
  const cmifare::OpenResult result = session_.Open(device.c_str(), baud);
  if (result == cmifare::OpenResult::kOpened) {
    open_ = true;
    return true;
  }
  const int cause = errno;
  session_.Close();
  *error = "cannot open " + device + ": " + OpenProblem(result, cause);
  return false;
}

Outcome Reader::Noted(Outcome outcome) {
  last_outcome_ = outcome;
  return outcome;
}

Outcome Reader::Seek(std::vector<uint8_t> *uid) {
  uint8_t received[cmifare::session::kMaxUid];
  int length = 0;
  const Outcome outcome = Noted(session_.Seek(received, &length));
  if (outcome == Outcome::kOk) {
    uid->assign(received, received + length);
    uid_length_ = uid->size();
  }
  return outcome;
}

Outcome Reader::Authenticate(int sector, bool key_b, const Key &key) {
  return Noted(session_.Authenticate(sector, key_b, key.data()));
}

bool Reader::Holds(int sector, bool key_b) const {
  return session_.Holds(sector, key_b);
}

Outcome Reader::ReadBlock(int block, Block *data) {
  return Noted(session_.Read(block, data->data()));
}

Outcome Reader::WriteBlock(int block, const Block &data) {
  return Noted(session_.Write(block, data.data()));
}

Outcome Reader::Confirm() {
  return Noted(session_.Confirm());
}

Outcome Reader::ConfirmBlocks(int first, int count, uint8_t *bytes) {
  const Outcome outcome = Confirm();
  if (outcome != Outcome::kOk) return outcome;
  int block;
  bool refused, lost = false;
  Block data;
  while (TakeRevision(&block, &refused, &data)) {
    if (block < first || block >= first + count) continue;
    lost = lost || refused;
    std::copy(data.begin(), data.end(), bytes + (block - first) * data.size());
  }
  return lost ? Outcome::kRefused : Outcome::kOk;
}

Outcome Reader::ReadConfirmed(int block, Block *data) {
  const Outcome outcome = ReadBlock(block, data);
  return outcome == Outcome::kOk ? ConfirmBlocks(block, 1, data->data()) : outcome;
}

bool Reader::Unconfirmed(int block) const {
  return session_.Unconfirmed(block);
}

bool Reader::TakeRevision(int *block, bool *refused, Block *data) {
  cmifare::session::Session::Revision revision;
  if (!session_.TakeRevision(&revision)) return false;
  *block = revision.block;
  *refused = revision.refused;
  std::copy_n(revision.data, data->size(), data->begin());
  return true;
}

Outcome Reader::Raw(int module, int command, const std::vector<uint8_t> &payload, RawReply *reply) {
  cmifare::card::Reply frame;
  const Outcome outcome =
      session_.Raw(module, command, payload.data(), static_cast<int>(payload.size()), &frame);
  if (outcome != Outcome::kOk) return outcome;
  reply->status = static_cast<uint8_t>(frame.status);
  reply->command = static_cast<uint8_t>(frame.command);
  reply->has_result = frame.result >= 0;
  reply->result = static_cast<uint8_t>(reply->has_result ? frame.result : 0);
  reply->payload.assign(frame.payload, frame.payload + frame.payload_length);
  return outcome;
}

}  // namespace cmifare_cli
