// The reader module on its line, through the library's own card, frame and
// serial layers, with what a service tool adds: which sector the module
// holds, a card selected again after a refused key, a trace of every frame,
// and a line brought back in step after a missing reply.
#ifndef CMIFARE_TOOLS_CLI_READER_H
#define CMIFARE_TOOLS_CLI_READER_H

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "common/trace.h"
#include "keys.h"

namespace cmifare_cli {

using Block = std::array<uint8_t, 16>;

enum class Outcome {
  kOk,
  kRefused,     // the card said no: no card, key refused, block refused
  kNoReply,     // nothing, or nothing that belongs to the command, even after retries
  kLineFailed,  // the command could not be sent
};

struct RawReply {
  uint8_t status, command;
  bool has_result;
  uint8_t result;
  std::vector<uint8_t> payload;
};

class Reader {
 public:
  Reader() = default;
  ~Reader();
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // Opens `device` raw at `baud`; false with `error` naming the device.
  bool Open(const std::string &device, int baud, std::string *error);
  void set_trace(cmifare_tools::TraceWriter *trace) { trace_ = trace; }

  // Selects the card; `uid` receives its UID. kRefused: no card.
  Outcome Seek(std::vector<uint8_t> *uid);
  // Authenticates `sector`, seeking first when no card is selected (a
  // refused key leaves none selected).
  Outcome Authenticate(int sector, bool key_b, const Key &key);
  // A block of the sector last authenticated.
  Outcome ReadBlock(int block, Block *data);
  Outcome WriteBlock(int block, const Block &data);
  // Any frame; the reply's fields, whatever they are.
  Outcome Raw(int module, int command, const std::vector<uint8_t> &payload, RawReply *reply);

  // The result byte of the last reply the card refused with.
  int last_result() const { return last_result_; }
  int exchanges() const { return exchanges_; }

 private:
  enum class Kind { kSeek, kVerify, kRead, kWrite };
  struct Request {
    Kind kind;
    uint8_t selector1, selector2;  // sector and key type, or the block
    const uint8_t *bytes;          // key or block to send
    uint8_t *out;                  // UID or block received
    int out_length;
    int *copied;
  };
  enum class Step { kOk, kRefused, kForeign, kNoReply, kLineFailed };

  // One command, retried after a missing or foreign reply once the line is
  // back in step.
  Outcome Command(const Request &request);
  // One exchange through the card layer, traced.
  Step Once(const Request &request);
  // Waits until the line has stayed quiet, drops what came, and selects
  // and authenticates again as before.
  bool Resynchronise(Kind retried);
  // Seek, then the authentication the module held; a line failure is
  // reported as such, not as a refusal.
  Outcome Restore(bool authenticate);
  // After a refused block command the card has halted: select it again.
  Outcome ReselectIfHalted();
  static Outcome OutcomeOf(Step step);
  void DrainUntilQuiet();
  void TraceExchange(double sent_at, bool sent, bool timed_out);

  cmifare_tools::TraceWriter *trace_ = nullptr;
  bool open_ = false;
  bool selected_ = false;
  // After a refused block command a real card stops answering until it is
  // selected and authenticated again.
  bool halted_ = false;
  int sector_ = -1;  // authenticated sector, -1 none
  bool key_b_ = false;
  Key key_{};
  int last_result_ = 0;
  int exchanges_ = 0;
};

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_READER_H
