// The card exchange that says how it ended, and the card session above it,
// against the simulated card on a pseudo-terminal of their own.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "card/exchange.h"
#include "cmifare.h"
#include "common/hex.h"
#include "common/trace.h"
#include "session/session.h"
#include "simulator.h"
#include "support/session_line.h"

namespace {

using cmifare::Outcome;
using cmifare::session::Session;
using cmifare::session::TrailerKey;
using namespace cmifare_tools;
using Bytes = std::vector<uint8_t>;

const uint8_t kFactoryKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

Bytes HexBytesOf(const std::string &text) {
  Bytes bytes;
  EXPECT_TRUE(ParseHex(text, &bytes)) << text;
  return bytes;
}

// A factory-fresh 1K card with data of its own in every data block, so that
// no two blocks are alike.
Card PatternCard() {
  Card card = Card::FactoryFresh();
  for (int block = 1; block < 64; ++block) {
    if (Geometry::IsTrailer(block)) continue;
    for (int i = 0; i < 16; ++i) card.block(block)[i] = static_cast<uint8_t>(block * 16 + i);
  }
  return card;
}

SimulatorOptions Faults(const std::vector<std::pair<int, std::string>> &faults) {
  SimulatorOptions options;
  for (const auto &[number, text] : faults) {
    int parsed;
    Fault fault;
    EXPECT_TRUE(ParseFault(std::to_string(number) + ":" + text, &parsed, &fault)) << text;
    options.faults[number].push_back(fault);
  }
  return options;
}

SimulatorOptions Every(int n, const std::string &text) {
  SimulatorOptions options;
  int parsed;
  EXPECT_TRUE(ParseFault("1:" + text, &parsed, &options.periodic_fault)) << text;
  options.fault_every = n;
  return options;
}

// ---- the card exchange -----------------------------------------------------------------------

class CardExchange : public SimulatedLine {
 protected:
  void SetUp() override {
    SimulatedLine::SetUp();
    ASSERT_EQ(cmifare::OpenSerialPath(line_.slave_path().c_str(), 3500000),
              cmifare::OpenResult::kOpened);
  }
  void TearDown() override {
    Api_CloseSerial();
    SimulatedLine::TearDown();
  }
  Outcome SeekOnce(cmifare::card::Reply *reply) {
    return cmifare::card::Transact(0x30, nullptr, 0, nullptr, reply);
  }
};

TEST_F(CardExchange, EachWayAnExchangeEndsHasItsOwnOutcome) {
  // The second seek of each run gets the fault: a stale reply needs one before it.
  const struct {
    const char *fault;
    Outcome outcome;
  } kCases[] = {
      {"delay=0", Outcome::kOk},           {"garbage=0011", Outcome::kOk},
      {"split=3", Outcome::kOk},           {"result=6", Outcome::kRefused},
      {"result=0", Outcome::kNoCard},      {"noreply", Outcome::kNoReply},
      {"badsum", Outcome::kCorrupt},       {"raw=1E0006", Outcome::kCorrupt},
      {"short", Outcome::kCorrupt},        {"hangup", Outcome::kCorrupt},
      {"command=0x35", Outcome::kForeign}, {"module=6", Outcome::kForeign},
      {"status=2", Outcome::kOtherStatus}, {"twice", Outcome::kAmbiguous},
      {"stale", Outcome::kAmbiguous},
  };
  for (const auto &c : kCases) {
    Serve(Card::FactoryFresh(), Faults({{2, c.fault}}));
    cmifare::card::Reply reply;
    ASSERT_EQ(SeekOnce(&reply), Outcome::kOk) << c.fault;
    EXPECT_EQ(SeekOnce(&reply), c.outcome) << c.fault;
    EXPECT_FALSE(reply.waiting_before) << c.fault;
    if (c.outcome == Outcome::kRefused) {
      EXPECT_EQ(reply.result, 6);
    }
    Stop();
    cmifare::card::DrainUntilQuiet(50, 500, nullptr);
  }
}

TEST_F(CardExchange, BytesWaitingBeforeTheCommandMakeItAmbiguousAndNothingIsSent) {
  Serve(Card::FactoryFresh());
  const Bytes late = {0x1E, 0x00, 0x08, 0x05, 0x00, 0x01, 0x30, 0x5C};
  ASSERT_EQ(write(line_.master(), late.data(), late.size()), static_cast<ssize_t>(late.size()));
  usleep(20000);
  cmifare::card::Reply reply;
  EXPECT_EQ(SeekOnce(&reply), Outcome::kAmbiguous);
  EXPECT_TRUE(reply.waiting_before);
  EXPECT_EQ(CommandCount(), 0);
}

TEST_F(CardExchange, NoCardIsTheModulesOwnAnswer) {
  Serve(Card::FactoryFresh(), {}, false);
  cmifare::card::Reply reply;
  EXPECT_EQ(SeekOnce(&reply), Outcome::kNoCard);
}

// ---- the session -------------------------------------------------------------------------------

class CardSession : public SessionLine {
 protected:
  // Reads every block of the first `sectors` sectors once with the factory
  // key A, then confirms: what came for each block, or nothing when its
  // read failed, with the revisions that later checks found in place.
  std::vector<Bytes> ReadSectors(int sectors) {
    std::vector<Bytes> blocks(sectors * 4);
    EXPECT_EQ(Seek(), Outcome::kOk);
    for (int sector = 0; sector < sectors; ++sector) {
      if (session_.Authenticate(sector, false, kFactoryKey) != Outcome::kOk) continue;
      for (int block = sector * 4; block < sector * 4 + 4; ++block) {
        uint8_t data[16];
        if (session_.Read(block, data) == Outcome::kOk) blocks[block].assign(data, data + 16);
      }
    }
    EXPECT_EQ(session_.Confirm(), Outcome::kOk);
    TakeRevisions(&blocks);
    return blocks;
  }

  void TakeRevisions(std::vector<Bytes> *blocks) {
    Session::Revision revision;
    while (session_.TakeRevision(&revision)) {
      Bytes &block = blocks->at(revision.block);
      if (revision.refused) {
        block.clear();
      } else {
        block.assign(revision.data, revision.data + 16);
      }
    }
  }

  // The card as a read with key A shows it: key A as zeros.
  static Bytes AsRead(const Card &card, int block) {
    Bytes bytes(card.block(block), card.block(block) + 16);
    if (Geometry::IsTrailer(block)) std::fill(bytes.begin(), bytes.begin() + 6, 0);
    return bytes;
  }
};

TEST_F(CardSession, RepeatedAndStaleRepliesNeverPutOneBlocksDataInAnother) {
  // Each fault costs the 0.6 s in which the line goes quiet: four sectors
  // are enough to meet it on reads, authentications and re-selections. A
  // recovery takes up to ten commands (a seek, an authentication, the four
  // blocks of a sector read again, the command again and its sector's
  // authentication); a fault every fewer than eleven can fall on each
  // retry and spend them all.
  const Card card = PatternCard();
  const struct {
    const char *fault;
    int every;
  } kCases[] = {{"stale", 11}, {"stale", 13}, {"twice", 12}};
  for (const auto &c : kCases) {
    Serve(card, Every(c.every, c.fault));
    const std::vector<Bytes> blocks = ReadSectors(4);
    for (int block = 0; block < 16; ++block) {
      EXPECT_EQ(blocks[block], AsRead(card, block))
          << c.fault << " every " << c.every << ", block " << block;
    }
    EXPECT_GT(session_.health().ambiguous, 0);
    Stop();
  }
}

TEST_F(CardSession, AReplyRepeatedInAReadOfItsOwnIsCaughtAtTheNextCommand) {
  // The reply to the read of block 2 (command 5) goes out whole, then again
  // 2 ms later: the copy is waiting when block 3 is read, or, on a slower
  // machine, it is taken for block 3's reply, and block 3's own comes as the
  // answer to the next command. Either way block 3 is read again.
  const Card card = PatternCard();
  Serve(card, Faults({{5, "twice"}, {5, "split=25"}}));
  const std::vector<Bytes> blocks = ReadSectors(2);
  for (int block = 0; block < 8; ++block) EXPECT_EQ(blocks[block], AsRead(card, block)) << block;
  EXPECT_EQ(session_.health().ambiguous + session_.health().foreign, 1);
}

TEST_F(CardSession, AStaleReplyInAReadOfItsOwnIsFoundOutAndTheBlockReadAgain) {
  // Block 5's read (command 4) gets block 4's reply first, 2 ms ahead of its
  // own. Alone in a read, nothing can tell it from the true one, and the
  // true replies may then trail the commands by one for a while; but they
  // are found waiting or doubled at a later command (or, on a machine slow
  // enough that they trail to the end, as a read's reply to the confirming
  // authentication), and each block taken from another's reply is read
  // again and revised.
  const Card card = PatternCard();
  Serve(card, Faults({{4, "stale"}, {4, "split=25"}}));
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
  std::vector<Bytes> blocks(8);
  for (const int block : {4, 5, 6, 7}) {
    uint8_t data[16];
    ASSERT_EQ(session_.Read(block, data), Outcome::kOk) << block;
    blocks[block].assign(data, data + 16);
  }
  ASSERT_EQ(session_.Confirm(), Outcome::kOk);
  TakeRevisions(&blocks);
  for (int block = 4; block < 8; ++block) EXPECT_EQ(blocks[block], AsRead(card, block)) << block;
  EXPECT_GE(session_.health().ambiguous + session_.health().foreign, 1);
}

TEST_F(CardSession, AReplyToAnotherCommandCastsDoubtOnTheAnswerBefore) {
  // The read of block 3 (command 6) gets a copy of block 2's reply; its own
  // comes when sector 1 is authenticated (command 7). That reply belongs to
  // no command of the moment: the block read before it is read again.
  const Card card = PatternCard();
  Serve(card, Faults({{6,
                       "raw=1E 00 19 05 00 01 35 01 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D "
                       "2E 2F EB"},
                      {7,
                       "raw=1E 00 19 05 00 01 35 01 00 00 00 00 00 00 FF 07 80 69 FF FF FF FF "
                       "FF FF 5C"}}));
  const std::vector<Bytes> blocks = ReadSectors(2);
  for (int block = 0; block < 8; ++block) EXPECT_EQ(blocks[block], AsRead(card, block)) << block;
  EXPECT_EQ(session_.health().foreign, 1);
}

TEST_F(CardSession, ATrailerWriteWhoseReplyWasLostIsFoundOutByTheKeyThatOpens) {
  const Bytes trailer = HexBytesOf("A0A1A2A3A4A5 FF0780 69 B0B1B2B3B4B5");
  const struct {
    const char *name;
    std::vector<std::pair<int, std::string>> faults;
    TrailerKey key;
    int commands;
  } kCases[] = {
      // seek, verify, write (applied, reply lost); drain, seek, verify with the new key, read
      // the trailer back: taken.
      {"applied", {{3, "noreply"}}, TrailerKey::kNewKey, 6},
      // The write not applied: the new key is refused, so seek, the old key, the write again.
      {"not applied", {{3, "noreply"}, {3, "nowrite"}}, TrailerKey::kOldKey, 8},
  };
  for (const auto &c : kCases) {
    Serve(Card::FactoryFresh(), Faults(c.faults));
    ASSERT_EQ(Seek(), Outcome::kOk);
    ASSERT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
    EXPECT_EQ(session_.Write(7, trailer.data()), Outcome::kOk) << c.name;
    EXPECT_EQ(session_.trailer_key(), c.key) << c.name;
    EXPECT_EQ(CommandCount(), c.commands) << c.name;
    const Card &now = CardNow();
    EXPECT_EQ(Bytes(now.block(7), now.block(7) + 16), trailer) << c.name;
  }
  // The session opens the sector with its new key from then on.
  Serve(CardNow());
  uint8_t data[16];
  ASSERT_EQ(Seek(), Outcome::kOk);
  EXPECT_EQ(session_.Read(4, data), Outcome::kOk);
}

TEST_F(CardSession, AnotherCardAfterAResyncEndsTheCall) {
  // The other card answers the resync's seek and the next call's.
  const std::string other = "raw=1E000D0500013001112233440C";
  Serve(PatternCard(),
        Faults({{3, "noreply"}, {4, other}, {5, other}, {7, other}, {9, "noreply"}}));
  uint8_t data[16];
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
  EXPECT_EQ(session_.Read(4, data), Outcome::kCardChanged);
  EXPECT_EQ(session_.Read(4, data), Outcome::kNoKey)
      << "the other card is taken, and the first card's keys are forgotten";
  // A refused key halts it; selected again, it is the card taken.
  const uint8_t wrong[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(session_.Authenticate(1, false, wrong), Outcome::kKeyRefused);
  EXPECT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
  // The first card, back at the next resync, is another card again.
  EXPECT_EQ(session_.Read(4, data), Outcome::kCardChanged);
}

TEST_F(CardSession, ClosingTheSessionClosesTheLine) {
  session_.Close();
  EXPECT_EQ(FD_COM, -1);
}

TEST_F(CardSession, OpeningTheLineAgainForgetsTheCard) {
  Serve(PatternCard());
  uint8_t data[16];
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
  ASSERT_EQ(session_.Open(line_.slave_path().c_str(), 3500000), cmifare::OpenResult::kOpened);
  EXPECT_EQ(session_.Read(4, data), Outcome::kNoKey);
}

TEST_F(CardSession, AfterATrailerWriteTheSectorOpensWithTheNewKeyOfItsType) {
  // Sector 1: data and trailer for key B alone (0F00FF). The new trailer
  // keeps key B secret (trailer code 100), so key B still opens it; the
  // data stays key B's to read.
  Card card = PatternCard();
  std::copy_n(HexBytesOf("A0A1A2A3A4A5 0F00FF 69 B0B1B2B3B4B5").begin(), 16, card.block(7));
  Serve(card);
  const Bytes key_b = HexBytesOf("B0B1B2B3B4B5");
  const Bytes trailer = HexBytesOf("C0C1C2C3C4C5 878877 69 D0D1D2D3D4D5");
  uint8_t data[16];
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(1, true, key_b.data()), Outcome::kOk);
  ASSERT_EQ(session_.Write(7, trailer.data()), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(2, false, kFactoryKey), Outcome::kOk);
  EXPECT_EQ(session_.Read(4, data), Outcome::kOk);
  EXPECT_EQ(Bytes(data, data + 16), AsRead(card, 4));
  EXPECT_TRUE(session_.Holds(1, true));
}

TEST_F(CardSession, ASeekWithAnotherStatusIsRetriedNeverTakenForAUid) {
  Serve(Card::FactoryFresh(), Faults({{1, "status=2"}}));
  uint8_t uid[10];
  int length = 0;
  ASSERT_EQ(session_.Seek(uid, &length), Outcome::kOk);
  EXPECT_EQ(Bytes(uid, uid + length), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(session_.health().other_status, 1);
  EXPECT_EQ(session_.health().retries, 1);
}

TEST_F(CardSession, ARefusedBlockHaltsTheCardAndTheNextCallSelectsItAgain) {
  Card card = PatternCard();
  std::copy_n(HexBytesOf("FFFFFFFFFFFF 0F00FF 69 1A982C7E459A").begin(), 16, card.block(39));
  Serve(card);
  uint8_t data[16];
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(9, false, kFactoryKey), Outcome::kOk);
  EXPECT_EQ(session_.Read(36, data), Outcome::kRefused);
  EXPECT_EQ(session_.last_result(), 6);
  ASSERT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
  EXPECT_EQ(session_.Read(4, data), Outcome::kOk);
  EXPECT_EQ(Bytes(data, data + 16), AsRead(card, 4));
}

// ---- confirmation and the recoveries that settle a write in doubt ----------------------------

TEST_F(CardSession, ConfirmCostsOneExchangeOnlyWhenAnswersWaitAndLeavesTheSectorHeld) {
  const Card card = PatternCard();
  Serve(card);
  uint8_t data[16];
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
  EXPECT_FALSE(session_.Unconfirmed());
  EXPECT_EQ(session_.Confirm(), Outcome::kOk);  // nothing to prove: nothing sent
  ASSERT_EQ(session_.Read(4, data), Outcome::kOk);
  ASSERT_EQ(session_.Read(5, data), Outcome::kOk);
  EXPECT_TRUE(session_.Unconfirmed(4) && session_.Unconfirmed(5));
  EXPECT_EQ(session_.Confirm(), Outcome::kOk);
  EXPECT_FALSE(session_.Unconfirmed(4) || session_.Unconfirmed(5));
  EXPECT_TRUE(session_.Holds(1, false));
  ASSERT_EQ(session_.Read(6, data), Outcome::kOk);  // no authentication before it
  EXPECT_EQ(Bytes(data, data + 16), AsRead(card, 6));
  // A seek, an authentication, two reads, the one that confirms them, a read.
  EXPECT_EQ(CommandCount(), 6);
}

TEST_F(CardSession, AnExchangeOfAnotherKindConfirmsAndOneOfTheSameKindDoesNot) {
  Serve(PatternCard());
  uint8_t data[16];
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
  ASSERT_EQ(session_.Read(4, data), Outcome::kOk);
  ASSERT_EQ(session_.Read(5, data), Outcome::kOk);
  EXPECT_TRUE(session_.Unconfirmed(4)) << "a read's reply may be a copy of the read's before";
  ASSERT_EQ(session_.Authenticate(2, false, kFactoryKey), Outcome::kOk);
  EXPECT_FALSE(session_.Unconfirmed()) << "an authentication's reply is no read's";
  const uint8_t zeros[16] = {};
  ASSERT_EQ(session_.Write(8, zeros), Outcome::kOk);
  EXPECT_TRUE(session_.Unconfirmed(8));
  ASSERT_EQ(session_.Read(9, data), Outcome::kOk);
  EXPECT_FALSE(session_.Unconfirmed(8)) << "a read's reply is no write's";
  EXPECT_TRUE(session_.Unconfirmed(9));
}

TEST_F(CardSession, ATrailerWriteWithADoubtfulReplyIsSettledByItsNewKey) {
  // The module took the write; its reply came doubled, or after a copy of
  // the one before. The old key is refused now: the new one must be tried,
  // with the card selected again after any refusal.
  const Bytes trailer = HexBytesOf("A0A1A2A3A4A5 FF0780 69 FFFFFFFFFFFF");
  for (const char *fault : {"twice", "stale"}) {
    Serve(PatternCard(), Faults({{4, fault}}));
    uint8_t data[16];
    ASSERT_EQ(Seek(), Outcome::kOk);
    ASSERT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
    ASSERT_EQ(session_.Read(4, data), Outcome::kOk);
    EXPECT_EQ(session_.Write(7, trailer.data()), Outcome::kOk) << fault;
    EXPECT_EQ(session_.trailer_key(), TrailerKey::kNewKey) << fault;
    EXPECT_EQ(session_.Read(5, data), Outcome::kOk) << fault;
    EXPECT_EQ(session_.Confirm(), Outcome::kOk) << fault;
    Session::Revision revision;
    EXPECT_FALSE(session_.TakeRevision(&revision)) << fault << ": block " << revision.block;
    const Card &now = CardNow();
    EXPECT_EQ(Bytes(now.block(7), now.block(7) + 16), trailer) << fault;
  }
}

TEST_F(CardSession, AWriteWhoseReplyWasLostIsDoneOnlyWhenTheCardHoldsIt) {
  // Each write's reply is lost (command 3 after a seek and an
  // authentication), and with nowrite the card did not store it either.
  const struct {
    const char *name;
    const char *sector_trailer;  // sector 1's, before
    bool key_b;                  // the key that opens the sector
    int block;
    const char *data;
    bool stored;
  } kCases[] = {
      {"data block, stored", "FFFFFFFFFFFF FF0780 69 FFFFFFFFFFFF", false, 4,
       "00112233445566778899AABBCCDDEEFF", true},
      {"data block, not stored", "FFFFFFFFFFFF FF0780 69 FFFFFFFFFFFF", false, 4,
       "00112233445566778899AABBCCDDEEFF", false},
      // Key A and the access bits as before: only key B, which key A reads
      // under the transport code 001, tells whether the card took it.
      {"key B only, not stored", "FFFFFFFFFFFF FF0780 69 FFFFFFFFFFFF", false, 7,
       "FFFFFFFFFFFF FF0780 69 B0B1B2B3B4B5", false},
      // Opened with key B; the new bits make key B readable, so it no
      // longer authenticates: the new key A does.
      {"key B made readable, stored", "A0A1A2A3A4A5 7F0788 69 B0B1B2B3B4B5", true, 7,
       "C0C1C2C3C4C5 FF0780 69 D0D1D2D3D4D5", true},
      {"key B made readable, not stored", "A0A1A2A3A4A5 7F0788 69 B0B1B2B3B4B5", true, 7,
       "C0C1C2C3C4C5 FF0780 69 D0D1D2D3D4D5", false},
  };
  for (const auto &c : kCases) {
    Card card = PatternCard();
    std::copy_n(HexBytesOf(c.sector_trailer).begin(), 16, card.block(7));
    std::vector<std::pair<int, std::string>> faults = {{3, "noreply"}};
    if (!c.stored) faults.push_back({3, "nowrite"});
    Serve(card, Faults(faults));
    const Bytes key = HexBytesOf(c.key_b ? "B0B1B2B3B4B5" : "FFFFFFFFFFFF");
    const Bytes data = HexBytesOf(c.data);
    ASSERT_EQ(Seek(), Outcome::kOk) << c.name;
    ASSERT_EQ(session_.Authenticate(1, c.key_b, key.data()), Outcome::kOk) << c.name;
    EXPECT_EQ(session_.Write(c.block, data.data()), Outcome::kOk) << c.name;
    EXPECT_EQ(session_.trailer_key(), c.block != 7 ? TrailerKey::kNotInDoubt
                                      : c.stored   ? TrailerKey::kNewKey
                                                   : TrailerKey::kOldKey)
        << c.name;
    uint8_t read[16];
    EXPECT_EQ(session_.Read(5, read), Outcome::kOk) << c.name << ": the sector opens after it";
    const Card &now = CardNow();
    EXPECT_EQ(Bytes(now.block(c.block), now.block(c.block) + 16), data) << c.name;
  }
}

TEST_F(CardSession, ASectorOpenedWithKeyBIsOpenedWithKeyBAfterALostReply) {
  Card card = PatternCard();
  std::copy_n(HexBytesOf("A0A1A2A3A4A5 787788 69 B0B1B2B3B4B5").begin(), 16, card.block(11));
  Serve(card, Faults({{3, "noreply"}}));
  const Bytes key_b = HexBytesOf("B0B1B2B3B4B5");
  uint8_t data[16];
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(2, true, key_b.data()), Outcome::kOk);
  ASSERT_EQ(session_.Read(9, data), Outcome::kOk);
  EXPECT_EQ(Bytes(data, data + 16), AsRead(card, 9));
  EXPECT_TRUE(session_.Holds(2, true));
}

TEST_F(CardSession, ACallLongAfterTheLastHasItsOwnTimeToRecover) {
  Serve(PatternCard(), Faults({{3, "noreply"}}));
  const uint8_t data[16] = {1, 2, 3};
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
  usleep(6500 * 1000);  // longer than a call may take
  EXPECT_EQ(session_.Write(4, data), Outcome::kOk);
}

TEST_F(CardSession, ConfirmAfterACallThatGaveUpWaitsForTheLineToGoQuiet) {
  // Block 6's read and both seeks of its recovery get their replies after
  // the window: the call gives up with blocks 4 and 5 in doubt, and the
  // last seek's reply is still on its way when Confirm starts.
  const Card card = PatternCard();
  Serve(card, Faults({{5, "delay=1100"}, {6, "delay=1100"}, {7, "delay=1100"}}));
  uint8_t data[16];
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
  std::vector<Bytes> blocks(8);
  for (const int block : {4, 5}) {
    ASSERT_EQ(session_.Read(block, data), Outcome::kOk);
    blocks[block].assign(data, data + 16);
  }
  ASSERT_EQ(session_.Read(6, data), Outcome::kNoReply);
  EXPECT_EQ(session_.Confirm(), Outcome::kOk);
  TakeRevisions(&blocks);
  EXPECT_EQ(blocks[4], AsRead(card, 4));
  EXPECT_EQ(blocks[5], AsRead(card, 5));
  EXPECT_FALSE(session_.Unconfirmed());
}

TEST_F(CardSession, AWrittenTrailerOfALargeSectorOpensItWithItsNewKey) {
  Geometry four_k;
  ASSERT_TRUE(Geometry::FromName("4k", &four_k));
  Serve(Card::FactoryFresh(four_k));
  const Bytes trailer = HexBytesOf("A0A1A2A3A4A5 FF0780 69 FFFFFFFFFFFF");
  uint8_t data[16];
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(33, false, kFactoryKey), Outcome::kOk);
  ASSERT_EQ(session_.Write(159, trailer.data()), Outcome::kOk);  // sector 33's trailer
  ASSERT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
  EXPECT_EQ(session_.Read(144, data), Outcome::kOk) << "sector 33 opened with key A0..A5";
}

TEST_F(CardSession, ABlockReadTwiceBeforeProofWithOtherDataIsRevised) {
  // The first read of block 4 (command 4) gets block 5's reply; the second
  // gets the first's, held back, and the line is found out of step after it.
  // The card shows what the second read gave, but the first handed on
  // something else: block 4 is revised all the same.
  const Card card = PatternCard();
  Serve(card, Faults({{4, "shift=5"}}));
  uint8_t data[16];
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
  ASSERT_EQ(session_.Read(5, data), Outcome::kOk);
  ASSERT_EQ(session_.Read(4, data), Outcome::kOk);
  ASSERT_EQ(session_.Read(4, data), Outcome::kOk);
  EXPECT_EQ(Bytes(data, data + 16), AsRead(card, 4));
  ASSERT_EQ(session_.Confirm(), Outcome::kOk);
  Session::Revision revision;
  ASSERT_TRUE(session_.TakeRevision(&revision));
  EXPECT_EQ(revision.block, 4);
  EXPECT_EQ(Bytes(revision.data, revision.data + 16), AsRead(card, 4));
}

TEST_F(CardSession, EachCommandGoesOutAsTheModulesFrame) {
  // Start byte, length, module 5, 00, FF, the command, its payload, the
  // plain sum: a seek; sector 1 with key A FFFFFFFFFFFF; a read and a
  // write of block 4.
  const std::string path = std::string(getenv("TEST_TMPDIR")) + "/frames.trace";
  SimulatorOptions options;
  options.trace = std::make_shared<TraceWriter>();
  ASSERT_TRUE(options.trace->Open(path));
  Serve(PatternCard(), options);
  uint8_t data[16];
  uint8_t written[16];
  for (int i = 0; i < 16; ++i) written[i] = static_cast<uint8_t>(0x40 + i);
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
  ASSERT_EQ(session_.Read(4, data), Outcome::kOk);
  ASSERT_EQ(session_.Write(4, written), Outcome::kOk);
  Stop();
  options.trace.reset();
  std::ifstream trace(path);
  std::vector<std::string> commands;
  for (std::string line; std::getline(trace, line);) {
    const size_t at = line.find(" cmd ");
    if (at != std::string::npos) commands.push_back(line.substr(at + 5));
  }
  const std::vector<std::string> expected = {
      "1E 00 08 05 00 FF 30 5A",
      "1E 00 10 05 00 FF 34 01 60 FF FF FF FF FF FF C1",
      "1E 00 09 05 00 FF 35 04 64",
      "1E 00 19 05 00 FF 36 04 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F ED",
  };
  EXPECT_EQ(commands, expected);
}

TEST_F(CardSession, BlockZeroTakenFromAnotherBlocksReplyIsRevisedLikeAnyOther) {
  // Block 0's read (command 4) gets block 1's reply; its own goes out 5 ms
  // ahead of block 2's, and the line is found out of step there.
  const Card card = PatternCard();
  Serve(card, Faults({{4, "shift=5"}}));
  std::vector<Bytes> blocks(4);
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(0, false, kFactoryKey), Outcome::kOk);
  for (const int block : {1, 0, 2}) {
    uint8_t data[16];
    ASSERT_EQ(session_.Read(block, data), Outcome::kOk) << block;
    blocks[block].assign(data, data + 16);
  }
  ASSERT_EQ(session_.Confirm(), Outcome::kOk);
  TakeRevisions(&blocks);
  for (const int block : {0, 1, 2}) EXPECT_EQ(blocks[block], AsRead(card, block)) << block;
}

TEST_F(CardSession, AWriteAfterAReadOfTheSameBlockStillWaitsForProof) {
  // The read's answer is given up for the write's, which a reply copied
  // from the write before could have acknowledged: the confirmation still
  // costs its exchange.
  Serve(PatternCard());
  uint8_t data[16];
  const uint8_t written[16] = {9, 8, 7};
  ASSERT_EQ(Seek(), Outcome::kOk);
  ASSERT_EQ(session_.Authenticate(1, false, kFactoryKey), Outcome::kOk);
  ASSERT_EQ(session_.Read(4, data), Outcome::kOk);
  ASSERT_EQ(session_.Write(4, written), Outcome::kOk);
  EXPECT_TRUE(session_.Unconfirmed(4));
  const int before = session_.exchanges();
  ASSERT_EQ(session_.Confirm(), Outcome::kOk);
  EXPECT_EQ(session_.exchanges() - before, 1);
  EXPECT_FALSE(session_.Unconfirmed());
}

}  // namespace
