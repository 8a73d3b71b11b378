// The reader module on its line, through the library's card session, with
// what a service tool adds: standard containers and a trace of every byte
// that goes out and comes in.
#ifndef CMIFARE_TOOLS_CLI_READER_H
#define CMIFARE_TOOLS_CLI_READER_H

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "common/trace.h"
#include "formats/keys.h"
#include "session/session.h"

namespace cmifare_cli {

using Block = std::array<uint8_t, 16>;
using cmifare::Outcome;
using cmifare::session::LineHealth;
using cmifare::session::TrailerKey;

struct RawReply {
  uint8_t status, command;
  bool has_result;
  uint8_t result;
  std::vector<uint8_t> payload;
};

class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // Opens `device` raw at `baud`; false with `error` naming the device.
  bool Open(const std::string &device, int baud, std::string *error);
  void set_trace(cmifare_tools::TraceWriter *trace) { trace_ = trace; }
  // How long each exchange waits for its reply (Session::SetReplyWindowMs).
  bool SetReplyWindowMs(int ms) { return session_.SetReplyWindowMs(ms); }

  // The session's calls (session/session.h), in the tool's types.
  Outcome Seek(std::vector<uint8_t> *uid);
  Outcome Authenticate(int sector, bool key_b, const Key &key);
  // Whether the module holds `sector`, opened with that type of key.
  bool Holds(int sector, bool key_b) const;
  Outcome ReadBlock(int block, Block *data);
  Outcome WriteBlock(int block, const Block &data);
  // Any frame; the reply's fields, whatever they are.
  Outcome Raw(int module, int command, const std::vector<uint8_t> &payload, RawReply *reply);
  // Proves every answer handed on since the line last showed itself in
  // step (session/session.h); revisions follow with TakeRevision.
  Outcome Confirm();
  // Confirms, and takes the revisions of the `count` blocks from `first`
  // into `bytes` (16 each): kRefused when the card now refuses one of them.
  Outcome ConfirmBlocks(int first, int count, uint8_t *bytes);
  // ReadBlock, confirmed.
  Outcome ReadConfirmed(int block, Block *data);
  // Whether the block read or written last waits for proof still.
  bool Unconfirmed(int block) const;
  // A block read before that a later check found to hold other data, or
  // (`refused`) to be refused now.
  bool TakeRevision(int *block, bool *refused, Block *data);

  // The length of the UID the last seek found.
  size_t uid_length() const { return uid_length_; }
  int last_result() const { return session_.last_result(); }
  // How the last call that went to the card ended: kNoCard there tells a
  // card that left the field from a card that refused.
  Outcome last_outcome() const { return last_outcome_; }
  int exchanges() const { return session_.exchanges(); }
  const LineHealth &health() const { return session_.health(); }
  TrailerKey trailer_key() const { return session_.trailer_key(); }

 private:
  static void Sent(void *context, const unsigned char *bytes, int length);
  static void Received(void *context, const unsigned char *bytes, int length);
  static void TimedOut(void *context);
  Outcome Noted(Outcome outcome);

  cmifare::session::Session session_;
  cmifare::LineObserver observer_;
  cmifare_tools::TraceWriter *trace_ = nullptr;
  bool open_ = false;
  size_t uid_length_ = 4;
  Outcome last_outcome_ = Outcome::kOk;
};

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_READER_H
