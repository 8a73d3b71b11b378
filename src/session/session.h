// A session with the card in the module's field, shared by the command-line
// tool and the Java reader class: it knows which card is selected, which
// sector the module holds and with which key, remembers per sector the key
// that last opened it, and takes a reply only when it is the command's own.
//
// After a missing, corrupt, foreign or doubtful reply it waits for the line
// to go quiet, drops what came, selects the card again (it must have the
// same UID), opens the sector it held with the key that held it, and tries
// again, at most twice; no call blocks much longer than six reply windows
// (6 s with the window of 1 s it has unless told otherwise). A write whose
// reply was lost is read back before it is sent again. No heap, no
// exceptions: one instance can live in static storage.
//
// A reply carries no block number, so a well-formed reply to the same kind
// of command cannot be told from the true one when it arrives. It can be
// told afterwards: once an exchange of another command gets its own reply,
// with nothing waiting before it and nothing after, every answer before it
// was its command's own. Until then the session keeps the answers (blocks
// read, writes acknowledged); when the line is found out of step it reads
// every one of them again after the resync and records a revision for each
// block the card shows otherwise.
#ifndef CMIFARE_SESSION_SESSION_H
#define CMIFARE_SESSION_SESSION_H

#include "card/exchange.h"
#include "serial/serial_internal.h"

namespace cmifare {
namespace session {

constexpr int kBlockSize = 16;
constexpr int kKeySize = 6;
constexpr int kMaxSectors = 40;
constexpr int kMaxBlocks = 256;
constexpr int kMaxUid = 10;
constexpr unsigned char kKeyTypeA = 0x60;
constexpr unsigned char kKeyTypeB = 0x61;
constexpr int kShortestReplyWindowMs = 50;
constexpr int kLongestReplyWindowMs = 5000;

// The sector layout of every MIFARE Classic size: 32 sectors of 4 blocks,
// then 8 of 16 on a 4K card.
int SectorOf(int block);
int FirstBlockOf(int sector);
int TrailerOf(int sector);
bool IsTrailer(int block);

// What went wrong on the line, counted over the session.
struct LineHealth {
  int timeouts = 0;
  int corrupt = 0;
  int foreign = 0;
  int other_status = 0;
  int ambiguous = 0;
  int retries = 0;

  bool clean() const {
    return timeouts + corrupt + foreign + other_status + ambiguous + retries == 0;
  }
};

// Which key opened a sector after a trailer write whose reply was lost.
enum class TrailerKey {
  kNotInDoubt,  // the write's reply came
  kNewKey,      // the card took the write: the new key opens the sector
  kOldKey,      // the card had not taken it: the old key still opens the sector
  kUnknown,     // neither key could be tried to the end
};

class Session {
 public:
  constexpr Session() = default;

  // Opens `path` as the reader's line at `baud`; forgets the card.
  OpenResult Open(const char *path, int baud);
  // Closes the line, ends AllowCancel, forgets the card.
  void Close();

  // Lets another thread cut this session's calls short with Cancel, through
  // an eventfd polled beside the line: a clean exchange still costs one
  // poll. False when no descriptor can be had.
  bool AllowCancel();
  // From any thread, after AllowCancel. With true, the wait of a call under
  // way ends at once, and every exchange after it ends with kCancelled and
  // sends nothing, until Cancel(false).
  void Cancel(bool cancelled);

  void set_observer(const LineObserver *observer) { observer_ = observer; }

  // How long each exchange waits for its reply, card::kReplyWindowMs unless
  // set: a call takes at most about six windows. False, and nothing
  // changed, outside kShortestReplyWindowMs..kLongestReplyWindowMs.
  bool SetReplyWindowMs(int ms);
  int reply_window_ms() const { return reply_window_ms_; }

  // Someone else used the module: the selection and the sector it holds
  // are unknown; the card and its keys are remembered.
  void ForgetSelection();
  // Forgets the card too, with its keys.
  void ForgetCard();

  // Selects the card in the field: kOk with its UID (4, 7 or 10 bytes) in
  // `uid` (room for kMaxUid), kNoCard, kRefused, or a line failure. Another
  // UID than before forgets the keys of the card before.
  Outcome Seek(unsigned char *uid, int *uid_length);
  // Authenticates `sector`; kKeyRefused when the card does not take the
  // key (it then halts: the next command selects it again).
  Outcome Authenticate(int sector, bool key_b, const unsigned char *key);
  // A block, in a sector opened before: the module is made to hold the
  // block's sector with the key that last opened it (kNoKey when none did).
  // kRefused when the card refuses the command (its result byte in
  // last_result()); kCardChanged when another card answers the selection.
  Outcome Read(int block, unsigned char *data);
  Outcome Write(int block, const unsigned char *data);
  // A sector or block outside every card is refused with kNotSent.
  // Any frame, sent once, judged by nobody: kOk with `reply` filled, or
  // kNoReply, kCorrupt, kAmbiguous, kNotSent.
  Outcome Raw(int module, int command, const unsigned char *payload, int length,
              card::Reply *reply);

  // Whether the module holds `sector`, opened with that type of key.
  bool Holds(int sector, bool key_b) const {
    return selected_ && sector >= 0 && sector < kMaxSectors && held_sector_ == sector &&
           keys_[sector].key_b == key_b;
  }

  // The result byte of the last refusal, -1 when unknown.
  int last_result() const { return last_result_; }
  const LineHealth &health() const { return health_; }
  int exchanges() const { return exchanges_; }
  // After a trailer write: whether its reply was lost, and which key then
  // opened the sector.
  TrailerKey trailer_key() const { return trailer_key_; }
  // Proves the answers taken since the line last showed itself in step with
  // one exchange of another command: the sector the module holds
  // authenticated again with its key, or, when it holds none, the sector of
  // the first answer. No exchange when nothing waits for proof. kOk once
  // every answer is confirmed (revisions, if any, taken with
  // TakeRevision), or the failure that prevented it.
  Outcome Confirm();
  // Whether answers still wait for proof (Confirm sends nothing otherwise).
  bool Unconfirmed() const { return unconfirmed_ > 0; }
  bool Unconfirmed(int block) const {
    return block >= 0 && block < kMaxBlocks && answers_[block].unconfirmed;
  }

  // A block that was read again after the line was found out of step and
  // showed other data than the session had handed on: the card's data (also
  // for a read that was refused, when the refusal was another command's),
  // or `refused` when the card no longer lets it be read (the answer handed
  // on was another command's). For a write, the block did not read back as
  // written.
  struct Revision {
    int block;
    bool refused;
    unsigned char data[kBlockSize];
  };
  // True once per revised block, lowest block first.
  bool TakeRevision(Revision *revision);

 private:
  enum class Kind { kSeek, kVerify, kRead, kWrite };
  struct Request {
    Kind kind;
    int selector1;  // the sector, or the block
    int selector2;  // the key type
    const unsigned char *bytes;
    unsigned char *out;  // the UID or the block received
  };
  struct SectorKey {
    bool known = false;
    bool key_b = false;
    unsigned char key[kKeySize] = {};
  };
  // What the session handed on about a block, and what it found later.
  struct Answer {
    bool unconfirmed = false;
    Kind kind = Kind::kRead;  // a block read, or a write acknowledged
    bool differed = false;    // read twice before proof, with other data
    bool shown = false;       // false: the card refused the read
    unsigned char data[kBlockSize] = {};
    bool revised = false;
    bool refused = false;
    unsigned char revision[kBlockSize] = {};
  };

  void StartCall();
  long long WindowNs() const { return reply_window_ms_ * kNsPerMs; }
  // Whether one more reply window fits in the call's time.
  bool Affordable() const;
  // One exchange, judged and counted.
  Outcome Once(const Request &request);
  // Once, then at most two recoveries after a failure of the line.
  Outcome Command(const Request &request);
  // Command, or while recovering Once, within the call's time.
  Outcome Exchange(const Request &request);
  // Waits for the line to go quiet, within the call's time.
  void DrainLine();
  // Brings the line and the card back in step after `failure`, and sends
  // the request again unless a write is found to have been taken.
  Outcome Recover(const Request &request, Outcome failure);
  // Seeks, and checks that the card is the one selected before.
  Outcome Select();
  Outcome OpenSector(int sector, bool key_b, const unsigned char *key);
  Outcome EnsureSector(int sector);
  // After an exchange of `kind` that got its own reply alone on the line:
  // the answers of other kinds before it were their commands' own.
  void ConfirmOtherKinds(Kind kind);
  // `data` null: the card refused the read.
  void Hold(Kind kind, int block, const unsigned char *data);
  void Release(int block);
  // `data` null: the card refuses the block now.
  void Revise(int block, const unsigned char *data);
  // Reads every unconfirmed block again after a resync.
  Outcome RecheckUnconfirmed();
  Outcome RecheckOne(int block, Answer *answer);
  Outcome ConfirmingExchange();
  Outcome WriteApplied(const Request &request, bool *applied);
  Outcome TrailerApplied(int block, const unsigned char *data, bool *applied);
  // Opens the sector with `key` and reads the trailer: kOk with `now`, or
  // kKeyRefused, or a failure of the line.
  Outcome ReadTrailerWith(int sector, bool key_b, const unsigned char *key, unsigned char *now);
  void Remember(int sector, bool key_b, const unsigned char *key);
  void Count(Outcome outcome);

  const LineObserver *observer_ = nullptr;
  WaitCancel cancel_;
  int reply_window_ms_ = card::kReplyWindowMs;
  bool selected_ = false;
  unsigned char uid_[kMaxUid] = {};
  int uid_length_ = 0;  // 0: no card known
  int held_sector_ = -1;
  SectorKey keys_[kMaxSectors] = {};
  Answer answers_[kMaxBlocks] = {};
  int unconfirmed_ = 0;
  bool doubt_ = false;  // the line was out of step: unconfirmed answers are read again
  TrailerKey trailer_key_ = TrailerKey::kNotInDoubt;
  card::Reply reply_{};
  int last_result_ = -1;
  LineHealth health_{};
  int exchanges_ = 0;
  long long deadline_ns_ = 0;
  int copied_ = 0;  // bytes of the last UID or block received
  bool recovering_ = false;
  Outcome recovery_failure_ = Outcome::kNoReply;
};

}  // namespace session
}  // namespace cmifare

#endif  // CMIFARE_SESSION_SESSION_H
