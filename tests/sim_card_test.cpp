// The simulated card against the MIFARE Classic data sheet: geometry, access
// conditions, the selected state, dump files. The frames are built here,
// independently of the simulator's own frame code.
#include <poll.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/mifare.h"
#include "common/pty_node.h"
#include "card_file.h"
#include "common/trace.h"
#include "simulator.h"
#include "support/command_frame.h"

namespace {

using namespace cmifare_tools;
using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string &text) {
  Bytes bytes;
  EXPECT_TRUE(ParseHex(text, &bytes)) << text;
  return bytes;
}

const Bytes kFactoryKey = Hex("FF FF FF FF FF FF");
const Bytes kKeyA = Hex("A0 A1 A2 A3 A4 A5");
const Bytes kKeyB = Hex("B0 B1 B2 B3 B4 B5");

struct Reply {
  uint8_t result;
  Bytes payload;
};

// The card in a module, driven by command frames as the module receives them.
class SimulatedCard {
 public:
  explicit SimulatedCard(const Card &card) : module_(card, true) {}

  Reply Command(uint8_t command, const Bytes &payload, bool store_writes = true) {
    const Bytes frame = CommandFrame(command, payload);
    uint8_t reply[kMaxReply];
    const size_t length = module_.Answer(frame.data(), frame.size(), reply, store_writes);
    EXPECT_GE(length, 9u);
    EXPECT_EQ(reply[5], 1) << "status byte";
    return Reply{reply[7], Bytes(reply + 8, reply + length - 1)};
  }
  uint8_t Seek() { return Command(0x30, {}).result; }
  uint8_t Auth(int sector, bool key_b, const Bytes &key) {
    Bytes payload = {static_cast<uint8_t>(sector), static_cast<uint8_t>(key_b ? 0x61 : 0x60)};
    payload.insert(payload.end(), key.begin(), key.end());
    return Command(0x34, payload).result;
  }
  // Seeks, then authenticates.
  uint8_t Open(int sector, bool key_b, const Bytes &key) {
    EXPECT_EQ(Seek(), kOk);
    return Auth(sector, key_b, key);
  }
  Reply Read(int block) { return Command(0x35, {static_cast<uint8_t>(block)}); }
  uint8_t Write(int block, const Bytes &data, bool store = true) {
    Bytes payload = {static_cast<uint8_t>(block)};
    payload.insert(payload.end(), data.begin(), data.end());
    return Command(0x36, payload, store).result;
  }
  const Card &card() const { return module_.card(); }

 private:
  ReaderModule module_;
};

Bytes BlockOf(const Card &card, int block) {
  return Bytes(card.block(block), card.block(block) + 16);
}

// A 1K card whose sector 1 has keys A0.. and B0.. and access bits `bits`
// (bytes 6 to 8, user byte 69).
Card CardWithSector1(const std::string &bits) {
  Card card = Card::FactoryFresh();
  const Bytes trailer = Hex("A0A1A2A3A4A5" + bits + "69" + "B0B1B2B3B4B5");
  std::copy(trailer.begin(), trailer.end(), card.block(7));
  return card;
}

TEST(SimulatedCard, DataBlockAccessByCodeAndKey) {
  // Data blocks 4..6 under each code, trailer 011 (key B not readable).
  const struct {
    const char *bits;
    int code;
    uint8_t read_a, write_a, read_b, write_b;
  } kCases[] = {
      {"7F 07 88", 0b000, kOk, kOk, kOk, kOk},
      {"7F 00 F8", 0b001, kOk, kAccessDenied, kOk, kAccessDenied},
      {"0F 07 8F", 0b010, kOk, kAccessDenied, kOk, kAccessDenied},
      {"0F 00 FF", 0b011, kAccessDenied, kAccessDenied, kOk, kOk},
      {"78 77 88", 0b100, kOk, kAccessDenied, kOk, kOk},
      {"78 70 F8", 0b101, kAccessDenied, kAccessDenied, kOk, kAccessDenied},
      {"08 77 8F", 0b110, kOk, kAccessDenied, kOk, kOk},
      {"08 70 FF", 0b111, kAccessDenied, kAccessDenied, kAccessDenied, kAccessDenied},
  };
  const Bytes data = Hex("00112233445566778899AABBCCDDEEFF");
  for (const auto &c : kCases) {
    for (const bool key_b : {false, true}) {
      SCOPED_TRACE(std::string(c.bits) + (key_b ? " key B" : " key A"));
      SimulatedCard card(CardWithSector1(c.bits));
      ASSERT_EQ(card.Open(1, key_b, key_b ? kKeyB : kKeyA), kOk);
      const Reply read = card.Read(5);
      EXPECT_EQ(read.result, key_b ? c.read_b : c.read_a);
      EXPECT_EQ(read.payload.size(), read.result == kOk ? 16u : 0u);
      ASSERT_EQ(card.Open(1, key_b, key_b ? kKeyB : kKeyA), kOk) << "a refusal halts the card";
      const uint8_t written = card.Write(5, data);
      EXPECT_EQ(written, key_b ? c.write_b : c.write_a);
      EXPECT_EQ(BlockOf(card.card(), 5), written == kOk ? data : Bytes(16, 0));
    }
  }
}

TEST(SimulatedCard, TrailerAccessByCodeAndKey) {
  // Each trailer code with data blocks 000. Each row: the parts that a write
  // of the whole trailer changes, and what a read shows (key A never).
  const struct {
    const char *bits;
    int code;
    bool key_b;
    uint8_t auth;
    bool writes_key_a, writes_access, writes_key_b, reads_access, reads_key_b;
  } kCases[] = {
      {"FF 0F 00", 0b000, false, kOk, true, false, true, true, true},
      {"FF 0F 00", 0b000, true, kAuthFailed, false, false, false, false,
       false},  // key B readable: no key
      {"FF 07 80", 0b001, false, kOk, true, true, true, true, true},
      {"FF 07 80", 0b001, true, kAuthFailed, false, false, false, false, false},
      {"7F 0F 08", 0b010, false, kOk, false, false, false, true, true},
      {"7F 0F 08", 0b010, true, kAuthFailed, false, false, false, false, false},
      {"7F 07 88", 0b011, false, kOk, false, false, false, true, false},
      {"7F 07 88", 0b011, true, kOk, true, true, true, true, false},
      {"F7 8F 00", 0b100, false, kOk, false, false, false, true, false},
      {"F7 8F 00", 0b100, true, kOk, true, false, true, true, false},
      {"F7 87 80", 0b101, false, kOk, false, false, false, true, false},
      {"F7 87 80", 0b101, true, kOk, false, true, false, true, false},
      {"77 8F 08", 0b110, false, kOk, false, false, false, true, false},
      {"77 8F 08", 0b110, true, kOk, false, false, false, true, false},
      {"77 87 88", 0b111, false, kOk, false, false, false, true, false},
      {"77 87 88", 0b111, true, kOk, false, false, false, true, false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.bits) + (c.key_b ? " key B" : " key A"));
    SimulatedCard card(CardWithSector1(c.bits));
    ASSERT_EQ(card.Open(1, c.key_b, c.key_b ? kKeyB : kKeyA), c.auth);
    if (c.auth != kOk) {
      EXPECT_EQ(card.Read(4).result, kNotSelected);
      continue;
    }
    const Reply read = card.Read(7);
    ASSERT_EQ(read.result, kOk);
    const std::string access = c.reads_access ? std::string(c.bits) + " 69" : "00 00 00 00";
    const std::string key_b = c.reads_key_b ? "B0 B1 B2 B3 B4 B5" : "00 00 00 00 00 00";
    EXPECT_EQ(read.payload, Hex("00 00 00 00 00 00 " + access + key_b));

    // The same access bits with another user byte, and new keys.
    const Bytes wanted = Hex("111111111111" + std::string(c.bits) + "42" + "222222222222");
    const bool writes_any = c.writes_key_a || c.writes_access || c.writes_key_b;
    EXPECT_EQ(card.Write(7, wanted), writes_any ? kOk : kAccessDenied);
    const std::string expected = std::string(c.writes_key_a ? "111111111111" : "A0A1A2A3A4A5") +
                                 c.bits + (c.writes_access ? "42" : "69") +
                                 (c.writes_key_b ? "222222222222" : "B0B1B2B3B4B5");
    EXPECT_EQ(BlockOf(card.card(), 7), Hex(expected));
  }
}

TEST(SimulatedCard, ARefusalHaltsTheCardUntilTheNextSeek) {
  // Sector 1 lets key A read its data, key B alone write it.
  const Card fresh = CardWithSector1("787788");
  const struct {
    const char *refusal;
    uint8_t (*command)(SimulatedCard &);
    uint8_t result;
  } kRefusals[] = {
      {"a wrong key", [](SimulatedCard &card) { return card.Auth(1, false, kFactoryKey); },
       kAuthFailed},
      {"a read outside the sector", [](SimulatedCard &card) { return card.Read(8).result; },
       kNotAuthenticated},
      {"a write outside the sector",
       [](SimulatedCard &card) { return card.Write(8, Bytes(16, 1)); }, kNotAuthenticated},
      {"a write the access bits forbid",
       [](SimulatedCard &card) { return card.Write(4, Bytes(16, 1)); }, kAccessDenied},
  };
  for (const auto &row : kRefusals) {
    SCOPED_TRACE(row.refusal);
    SimulatedCard card(fresh);
    ASSERT_EQ(card.Open(1, false, kKeyA), kOk);
    EXPECT_EQ(row.command(card), row.result);
    EXPECT_EQ(card.Read(4).result, kNotSelected);
    EXPECT_EQ(card.Write(5, Bytes(16, 1)), kNotSelected);
    EXPECT_EQ(card.Auth(1, false, kKeyA), kNotSelected);
    EXPECT_EQ(card.Open(1, false, kKeyA), kOk) << "a seek selects it again";
    EXPECT_EQ(card.Read(4).result, kOk);
  }
  SimulatedCard card(Card::FactoryFresh());
  EXPECT_EQ(card.Auth(1, false, kFactoryKey), kNotSelected) << "a fresh card is not selected";
  ASSERT_EQ(card.Open(0, false, kFactoryKey), kOk);
  EXPECT_EQ(card.Write(0, Bytes(16, 1)), kReadOnly);
  EXPECT_EQ(card.Read(1).result, kNotSelected) << "the manufacturer block's refusal halts too";
  ASSERT_EQ(card.Open(0, false, kFactoryKey), kOk);
  EXPECT_EQ(card.Read(1).result, kOk);
  EXPECT_EQ(card.Seek(), kOk);
  EXPECT_EQ(card.Read(1).result, kNotAuthenticated) << "a seek ends the authentication";
}

TEST(SimulatedCard, InconsistentAccessBitsBlockTheSectorForGood) {
  const std::string path = testing::TempDir() + "blocked_card.bin";
  unlink(path.c_str());
  std::string error;
  {
    SimulatedCard card(Card::FactoryFresh());
    ASSERT_EQ(card.Open(2, false, kFactoryKey), kOk);
    // FF 07 80 with C3 of the trailer not inverted in byte 7.
    ASSERT_EQ(card.Write(11, Hex("FFFFFFFFFFFF FF 0F 80 69 FFFFFFFFFFFF")), kOk);
    EXPECT_EQ(card.Read(8).result, kNotAuthenticated) << "the authentication ended";
    EXPECT_EQ(card.Open(2, false, kFactoryKey), kAuthFailed);
    EXPECT_EQ(card.Open(2, true, kFactoryKey), kAuthFailed);
    EXPECT_EQ(card.Open(3, false, kFactoryKey), kOk) << "other sectors are not touched";
    ASSERT_TRUE(CardFile(path).Save(card.card(), &error)) << error;
  }
  Card loaded;
  bool existed = false;
  ASSERT_TRUE(CardFile(path).Load(&loaded, &existed, &error)) << error;
  SimulatedCard card(loaded);
  EXPECT_EQ(card.Open(2, false, kFactoryKey), kAuthFailed);
  EXPECT_EQ(card.Open(1, false, kFactoryKey), kOk);
  unlink(path.c_str());
}

TEST(SimulatedCard, MiniAnd4KGeometry) {
  Geometry mini, four_k;
  ASSERT_TRUE(Geometry::FromName("mini", &mini));
  ASSERT_TRUE(Geometry::FromName("4K", &four_k));
  EXPECT_EQ(mini.sectors(), 5);
  EXPECT_EQ(mini.blocks(), 20);
  EXPECT_EQ(four_k.sectors(), 40);
  EXPECT_EQ(Geometry::BlocksInSector(31), 4);
  EXPECT_EQ(Geometry::BlocksInSector(32), 16);
  EXPECT_EQ(Geometry::FirstBlock(32), 128);
  EXPECT_EQ(Geometry::TrailerOf(32), 143);
  EXPECT_EQ(Geometry::TrailerOf(39), 255);
  EXPECT_EQ(Geometry::SectorOf(144), 33);
  EXPECT_EQ(Geometry::GroupOf(132), 0);
  EXPECT_EQ(Geometry::GroupOf(133), 1);
  EXPECT_EQ(Geometry::GroupOf(142), 2);
  EXPECT_EQ(Geometry::GroupOf(143), 3);

  SimulatedCard small(Card::FactoryFresh(mini));
  EXPECT_EQ(small.Open(4, false, kFactoryKey), kOk);
  EXPECT_EQ(small.Read(19).payload, Hex("000000000000 FF078069 FFFFFFFFFFFF"));
  EXPECT_EQ(small.Auth(5, false, kFactoryKey), kBadRequest);

  SimulatedCard large(Card::FactoryFresh(four_k));
  EXPECT_EQ(large.Command(0x30, {}).payload, Hex("A1 B2 C3 D4"));
  ASSERT_EQ(large.Auth(32, false, kFactoryKey), kOk);
  EXPECT_EQ(large.Read(128).result, kOk);
  EXPECT_EQ(large.Read(143).payload, Hex("000000000000 FF078069 FFFFFFFFFFFF"));
  EXPECT_EQ(large.Read(144).result, kNotAuthenticated);
  ASSERT_EQ(large.Open(39, false, kFactoryKey), kOk);
  EXPECT_EQ(large.Read(255).result, kOk);
  EXPECT_EQ(large.Auth(40, false, kFactoryKey), kBadRequest);

  // Groups of five blocks: block 133..137 never readable (group 1 = 111).
  ASSERT_EQ(large.Open(32, false, kFactoryKey), kOk);
  ASSERT_EQ(large.Write(143, Hex("FFFFFFFFFFFF DD 25 A2 69 FFFFFFFFFFFF")), kOk);
  for (const int block : {128, 132, 138, 142}) EXPECT_EQ(large.Read(block).result, kOk) << block;
  for (const int block : {133, 137}) {
    ASSERT_EQ(large.Open(32, false, kFactoryKey), kOk);
    EXPECT_EQ(large.Read(block).result, kAccessDenied) << block;
  }
}

TEST(SimulatedCard, BlockZeroOfEachCardType) {
  const struct {
    const char *type;
    const char *uid;
    const char *block0;
  } kCases[] = {
      {"mini", "A1B2C3D4", "A1 B2 C3 D4 04 09 04 00"},
      {"1k", "A1B2C3D4", "A1 B2 C3 D4 04 08 04 00"},
      {"2k", "01020304", "01 02 03 04 04 19 04 00"},
      {"4k", "A1B2C3D4", "A1 B2 C3 D4 04 18 02 00"},
      {"1k", "04112233445566", "04 11 22 33 44 55 66 08 44 00"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.uid);
    Geometry geometry;
    ASSERT_TRUE(Geometry::FromName(c.type, &geometry));
    const Bytes uid = Hex(c.uid);
    SimulatedCard card(Card::FactoryFresh(geometry, uid.data(), uid.size()));
    Bytes block0 = Hex(c.block0);
    block0.resize(16, 0);
    EXPECT_EQ(BlockOf(card.card(), 0), block0);
    EXPECT_EQ(card.Command(0x30, {}).payload, uid);
  }
}

TEST(SimulatedCard, NoWriteFaultAcknowledgesAndStoresNothing) {
  SimulatedCard card(Card::FactoryFresh());
  ASSERT_EQ(card.Open(1, false, kFactoryKey), kOk);
  EXPECT_EQ(card.Write(4, Bytes(16, 0x5A), false), kOk);
  EXPECT_EQ(card.Read(4).payload, Bytes(16, 0));
}

TEST(SimulatorDumps, EachSizeLoadsAndSavesByteExact) {
  const std::string path = testing::TempDir() + "sim_dump.bin";
  for (const int size : {320, 1024, 2048, 4096}) {
    SCOPED_TRACE(size);
    Bytes image(size);
    for (int i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 16);
    // Every trailer keeps the factory keys and bits so that it opens.
    Geometry geometry;
    ASSERT_TRUE(Geometry::FromSize(size, &geometry));
    const Bytes trailer = Hex("FFFFFFFFFFFF FF078069 FFFFFFFFFFFF");
    for (int sector = 0; sector < geometry.sectors(); ++sector) {
      std::copy(trailer.begin(), trailer.end(), image.begin() + Geometry::TrailerOf(sector) * 16);
    }
    FILE *file = fopen(path.c_str(), "wb");
    fwrite(image.data(), 1, image.size(), file);
    fclose(file);

    Card card;
    bool existed = false;
    std::string error;
    ASSERT_TRUE(CardFile(path).Load(&card, &existed, &error)) << error;
    EXPECT_TRUE(existed);
    EXPECT_EQ(card.geometry.size(), size);
    EXPECT_EQ(Bytes(card.bytes, card.bytes + size), image);

    SimulatedCard simulated(card);
    ASSERT_EQ(simulated.Open(1, false, Hex("FFFFFFFFFFFF")), kOk);
    ASSERT_EQ(simulated.Write(5, Bytes(16, 0xC5)), kOk);
    ASSERT_TRUE(CardFile(path).Save(simulated.card(), &error)) << error;
    std::fill(image.begin() + 80, image.begin() + 96, 0xC5);
    file = fopen(path.c_str(), "rb");
    Bytes saved(size + 1);
    saved.resize(fread(saved.data(), 1, saved.size(), file));
    fclose(file);
    EXPECT_EQ(saved, image);
  }
  unlink(path.c_str());
}

TEST(SimulatorDumps, RefusesAFileOfNoCardSize) {
  const std::string path = testing::TempDir() + "odd_dump.bin";
  FILE *file = fopen(path.c_str(), "wb");
  fwrite(Bytes(1000).data(), 1, 1000, file);
  fclose(file);
  Card card = Card::FactoryFresh();
  bool existed = false;
  std::string error;
  EXPECT_FALSE(CardFile(path).Load(&card, &existed, &error));
  EXPECT_EQ(error, path +
                       ": 1000 bytes is no card size (320 (Mini), 1024 (1K), 2048 (2K) or 4096 "
                       "(4K) bytes)");
  unlink(path.c_str());
  EXPECT_TRUE(CardFile(path).Load(&card, &existed, &error)) << "a missing file is a fresh card";
  EXPECT_FALSE(existed);
}

TEST(SimulatorDumps, TakesTheUidLengthItIsGivenAndNoOther) {
  const Card source = Card::FactoryFresh();
  Card card = Card::FactoryFresh();
  for (const size_t length : {4u, 7u}) {
    ASSERT_TRUE(Card::FromDump(source.bytes, 1024, length, &card)) << length;
    EXPECT_EQ(Bytes(card.uid, card.uid + card.uid_length),
              Bytes(source.bytes, source.bytes + length));
  }
  for (const size_t length : {0u, 5u, 8u, 16u}) {
    EXPECT_FALSE(Card::FromDump(source.bytes, 1024, length, &card)) << length;
  }
}

// The simulator on a pseudo-terminal, driven by raw frames from the slave
// side, with each read kept apart.
class SimulatorOnTheWire {
 public:
  explicit SimulatorOnTheWire(SimulatorOptions options = {})
      : simulator_(ReaderModule(Card::FactoryFresh(), true), std::move(options)) {
    EXPECT_TRUE(line_.Open(""));
    termios raw_line;
    EXPECT_EQ(tcgetattr(line_.slave(), &raw_line), 0);
    cfmakeraw(&raw_line);
    EXPECT_EQ(tcsetattr(line_.slave(), TCSANOW, &raw_line), 0);
    module_ = std::thread([this] { simulator_.Serve(line_.master(), stop_); });
  }
  ~SimulatorOnTheWire() { commands_seen(); }
  void Send(const Bytes &frame) {
    EXPECT_EQ(write(line_.slave(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  struct Arrival {
    Bytes bytes;
    std::chrono::steady_clock::time_point at;  // when the read returned
  };
  // What each read returned until `awaited` bytes had come (3 s at most)
  // and then the line stayed quiet for `quiet_ms`; a slow reader pauses
  // `pause_ms` before each read.
  std::vector<Arrival> Arrivals(int pause_ms, int quiet_ms, size_t awaited) {
    std::vector<Arrival> arrivals;
    size_t received = 0;
    pollfd ready = {line_.slave(), POLLIN, 0};
    while (poll(&ready, 1, received < awaited ? 3000 : quiet_ms) == 1) {
      usleep(static_cast<useconds_t>(pause_ms) * 1000);
      Bytes bytes(64);
      const ssize_t got = read(line_.slave(), bytes.data(), bytes.size());
      if (got <= 0) break;
      bytes.resize(static_cast<size_t>(got));
      received += bytes.size();
      arrivals.push_back({bytes, std::chrono::steady_clock::now()});
    }
    return arrivals;
  }
  std::vector<Bytes> Reads(int pause_ms = 0) {
    std::vector<Bytes> reads;
    for (const Arrival &arrival : Arrivals(pause_ms, 300, 0)) reads.push_back(arrival.bytes);
    return reads;
  }
  int commands_seen() {
    stop_ = true;
    if (module_.joinable()) module_.join();
    return simulator_.commands_seen();
  }

 private:
  PtyNode line_;
  Simulator simulator_;
  std::atomic<bool> stop_{false};
  std::thread module_;
};

SimulatorOptions WithFaults(const std::vector<std::string> &texts) {
  SimulatorOptions options;
  for (const std::string &text : texts) {
    int number;
    Fault fault;
    EXPECT_TRUE(ParseFault(text, &number, &fault)) << text;
    options.faults[number].push_back(fault);
  }
  return options;
}

const Bytes kSeekFrame = Hex("1E 00 08 05 00 FF 30 5A");
const Bytes kSeekReply = Hex("1E 00 0D 05 00 01 30 01 A1 B2 C3 D4 4C");

TEST(SimulatorFaults, EditsOfAReplyShorterThanAFrameAreLeftOut) {
  SimulatorOnTheWire wire(WithFaults({"1:raw=1E 00", "1:result=2"}));
  wire.Send(kSeekFrame);
  EXPECT_EQ(wire.Reads(), std::vector<Bytes>{Hex("1E 00")});
}

TEST(SimulatorFaults, SplitPiecesComeInReadsOfTheirOwnHoweverSlowTheReader) {
  SimulatorOnTheWire wire(WithFaults({"1:split=4"}));
  wire.Send(kSeekFrame);
  const std::vector<Bytes> expected = {Hex("1E 00 0D 05"), Hex("00 01 30 01"), Hex("A1 B2 C3 D4"),
                                       Hex("4C")};
  EXPECT_EQ(wire.Reads(20), expected);
}

TEST(SimulatorFaults, ParseFaultTakesEachFormAndRefusesTheRest) {
  const struct {
    const char *text;
    int number;
    Fault::Kind kind;
    int value;
  } kAccepted[] = {
      {"3:shift", 3, Fault::kShift, 0},       {"3:shift=0", 3, Fault::kShift, 0},
      {"3:shift=250", 3, Fault::kShift, 250}, {"12:shift=0x1F4", 12, Fault::kShift, 500},
      {"2:stale", 2, Fault::kStale, 0},       {"2:stale=40", 2, Fault::kStale, 40},
      {"2:twice", 2, Fault::kTwice, 0},       {"2:twice=0X7fffffff", 2, Fault::kTwice, 2147483647},
      {"1:delay=010", 1, Fault::kDelay, 10},  // decimal, not octal
      {"1:split=4", 1, Fault::kSplit, 4},     {"7:noreply", 7, Fault::kNoReply, 0},
  };
  for (const auto &row : kAccepted) {
    SCOPED_TRACE(row.text);
    int number = 0;
    Fault fault{Fault::kRaw, 99, {0xAB}};  // what an earlier parse left
    ASSERT_TRUE(ParseFault(row.text, &number, &fault));
    EXPECT_EQ(number, row.number);
    EXPECT_EQ(fault.kind, row.kind);
    EXPECT_EQ(fault.value, row.value);
    EXPECT_TRUE(fault.bytes.empty());
  }
  const char *const kRefused[] = {
      // values: none after "=", signed, spaced, with a unit, not digits, past INT_MAX
      "3:shift=", "3:stale=", "3:twice=", "3:shift=-1", "3:shift=+5", "3:shift= 5", "3:shift=5ms",
      "3:shift=0x", "3:shift=0xG", "3:shift=1e3", "3:shift=0x0x5", "3:shift=2147483648",
      "3:twice=99999999999999999999", "3:shift=0x80000000",
      // command numbers
      "0:shift", "-1:shift", ":shift", "x:shift", "3 :shift", "shift",
      // kinds, and arguments where none or one is due
      "3:shifts", "3:", "3:noreply=", "3:noreply=1", "3:delay", "3:delay=", "1:raw=", "1:raw"};
  for (const char *text : kRefused) {
    int number = 0;
    Fault fault;
    EXPECT_FALSE(ParseFault(text, &number, &fault)) << text;
  }
}

// A session: the card selected, sector 1 opened with key A, block 4 written
// and read back, the card selected again.
const Bytes kSession[] = {
    kSeekFrame,
    Hex("1E 00 10 05 00 FF 34 01 60 FF FF FF FF FF FF C1"),
    Hex("1E 00 19 05 00 FF 36 04 C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF ED"),
    Hex("1E 00 09 05 00 FF 35 04 64"),
    kSeekFrame,
};
// Its replies, each with a blank behind it so that they join into one read.
const std::string kSeeked = "1E 00 0D 05 00 01 30 01 A1 B2 C3 D4 4C ";
const std::string kOpened = "1E 00 09 05 00 01 34 01 62 ";
const std::string kWritten = "1E 00 09 05 00 01 36 01 64 ";
const std::string kReadBack =
    "1E 00 19 05 00 01 35 01 C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF EB ";
const std::string kThen = "| ";  // what follows comes in a read of its own

std::vector<Bytes> ReadsOf(const std::string &text) {
  std::vector<Bytes> reads;
  for (size_t start = 0; start < text.size();) {
    const size_t bar = std::min(text.find('|', start), text.size());
    reads.push_back(Hex(text.substr(start, bar - start)));
    start = bar + 1;
  }
  return reads;
}

// Has the simulator trace to `name` in the test's folder; returns its path.
std::string TraceTo(const std::string &name, SimulatorOptions *options) {
  const std::string path = testing::TempDir() + name;
  options->trace = std::make_shared<TraceWriter>();
  EXPECT_TRUE(options->trace->Open(path)) << path;
  return path;
}

std::vector<TraceEntry> TraceAt(const std::string &path) {
  std::string text, error;
  std::vector<TraceEntry> entries;
  EXPECT_TRUE(ReadWholeFile(path, &text, &error)) << error;
  EXPECT_TRUE(ParseTrace(text, path, &entries, &error)) << error;
  return entries;
}

std::vector<Bytes> TracedReplies(const std::string &path) {
  std::vector<Bytes> replies;
  for (const TraceEntry &entry : TraceAt(path)) {
    if (entry.kind == TraceEntry::kReply) replies.push_back(entry.bytes);
  }
  return replies;
}

// Runs the first commands of kSession with `options`: what each one's
// exchange reads on the wire is `expected` (one string a command), and a
// read that follows another within an exchange comes at least half of
// `pause_ms` after it. Each read is one write, one line of the trace, so
// that the trace shows what came late or too much, the last exchange's too.
void ExpectSession(SimulatorOptions options, const std::vector<std::string> &expected,
                   int pause_ms = 0) {
  const std::string trace = TraceTo("faulted_session.trace", &options);
  SimulatorOnTheWire wire(std::move(options));
  std::vector<Bytes> all_reads;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("command " + std::to_string(i + 1));
    const std::vector<Bytes> expected_reads = ReadsOf(expected[i]);
    size_t expected_bytes = 0;
    for (const Bytes &read : expected_reads) expected_bytes += read.size();
    wire.Send(kSession[i]);
    const auto arrivals = wire.Arrivals(0, 50, expected_bytes);
    std::vector<Bytes> reads;
    for (size_t k = 0; k < arrivals.size(); ++k) {
      reads.push_back(arrivals[k].bytes);
      if (k > 0) {
        EXPECT_GE(arrivals[k].at - arrivals[k - 1].at, std::chrono::milliseconds(pause_ms / 2))
            << "read " << k + 1;
      }
    }
    EXPECT_EQ(reads, expected_reads);
    all_reads.insert(all_reads.end(), reads.begin(), reads.end());
  }
  wire.commands_seen();  // once the module has sent all it would
  EXPECT_EQ(TracedReplies(trace), all_reads);
  unlink(trace.c_str());
}

TEST(SimulatorFaults, AShiftedReplyComesJustAheadOfTheNextOne) {
  const struct {
    std::vector<std::string> faults;
    std::vector<std::string> reads;
  } kCases[] = {
      // The write is stored when it arrives: its reply comes with the read's,
      // which shows the data; then the line is in step again.
      {{"3:shift"}, {kSeeked, kOpened, kOpened, kWritten + kReadBack, kSeeked}},
      {{"3:shift", "3:result=2"},
       {kSeeked, kOpened, kOpened, "1E 00 09 05 00 01 36 02 65" + kReadBack, kSeeked}},
      {{"3:shift", "4:noreply"}, {kSeeked, kOpened, kOpened, kWritten, kSeeked}},
      {{"3:shift", "3:noreply"}, {kSeeked, kOpened, "", kWritten + kReadBack, kSeeked}},
      // Shifted again, the line stays one reply out of step.
      {{"3:shift", "4:shift"}, {kSeeked, kOpened, kOpened, kWritten, kReadBack + kSeeked}},
      {{"1:shift"}, {"", kSeeked + kOpened, kWritten, kReadBack, kSeeked}},
  };
  for (const auto &row : kCases) {
    SCOPED_TRACE(testing::PrintToString(row.faults));
    ExpectSession(WithFaults(row.faults), row.reads);
  }
}

TEST(SimulatorFaults, PausedFaultsSendTwoWritesThePauseApart) {
  const struct {
    std::vector<std::string> faults;
    std::vector<std::string> reads;
    int pause_ms;
  } kCases[] = {
      {{"2:stale"}, {kSeeked, kSeeked + kOpened}, 0},
      {{"2:twice"}, {kSeeked, kOpened + kOpened}, 0},
      {{"2:stale=200"}, {kSeeked, kSeeked + kThen + kOpened}, 200},
      {{"2:twice=200"}, {kSeeked, kOpened + kThen + kOpened}, 200},
      {{"3:shift=200"}, {kSeeked, kOpened, kOpened, kWritten + kThen + kReadBack, kSeeked}, 200},
      // Garbage goes with the reply; only a pause parts the writes.
      {{"2:garbage=EE EE", "2:stale"}, {kSeeked, "EE EE " + kSeeked + kOpened}, 0},
      {{"2:stale=200", "2:twice"}, {kSeeked, kSeeked + kThen + kOpened + kOpened}, 200},
  };
  for (const auto &row : kCases) {
    SCOPED_TRACE(testing::PrintToString(row.faults));
    ExpectSession(WithFaults(row.faults), row.reads, row.pause_ms);
  }
}

TEST(SimulatorFaults, EditsOfTheReplyOnTheWire) {
  const struct {
    std::vector<std::string> faults;
    const char *reply;
  } kCases[] = {
      {{"1:badsum"}, "1E 00 0D 05 00 01 30 01 A1 B2 C3 D4 4D"},
      {{"1:module=6"}, "1E 00 0D 06 00 01 30 01 A1 B2 C3 D4 4D"},
      {{"1:command=0x31"}, "1E 00 0D 05 00 01 31 01 A1 B2 C3 D4 4D"},
      {{"1:status=2"}, "1E 00 0D 05 00 02 30 01 A1 B2 C3 D4 4D"},
      {{"1:result=0"}, "1E 00 0D 05 00 01 30 00 A1 B2 C3 D4 4B"},
      {{"1:short"}, "1E 00 08 05 00 01 30 5C"},
      {{"1:short", "1:command=0x31"}, "1E 00 08 05 00 01 31 5D"},  // 8 bytes are a frame
      {{"1:raw=1E 00 07 05 00 01 30", "1:command=0x31"}, "1E 00 07 05 00 01 30"},  // 7 are not
      {{"1:raw=1E 00", "1:result=2", "1:badsum"}, "1E 01"},
  };
  for (const auto &row : kCases) {
    SCOPED_TRACE(testing::PrintToString(row.faults));
    ExpectSession(WithFaults(row.faults), {row.reply});
  }
}

TEST(SimulatorFaults, AHangUpSendsHalfOfWhatWasToGoOut) {
  const struct {
    std::vector<std::string> faults;
    std::vector<std::string> reads;
    int pause_ms;
  } kCases[] = {
      // 6 of 13 bytes; then the module answers no more.
      {{"1:hangup"}, {"1E 00 0D 05 00 01", ""}, 0},
      {{"1:noreply", "1:hangup"}, {"", kOpened}, 0},  // nothing went out: the line stays up
      // 11 of 22 bytes: the write after the pause never goes out.
      {{"2:stale=200", "2:hangup"}, {kSeeked, "1E 00 0D 05 00 01 30 01 A1 B2 C3"}, 0},
      // 14 of 28: the stale reply, the pause, and one byte of the garbage.
      {{"2:stale=200", "2:garbage=EE EE EE EE EE EE", "2:hangup"},
       {kSeeked, kSeeked + kThen + "EE"},
       200},
      // 17 of 34: the held reply, the pause, 8 bytes of the read's.
      {{"3:shift=200", "4:hangup"},
       {kSeeked, kOpened, kOpened, kWritten + kThen + "1E 00 19 05 00 01 35 01"},
       200},
  };
  for (const auto &row : kCases) {
    SCOPED_TRACE(testing::PrintToString(row.faults));
    ExpectSession(WithFaults(row.faults), row.reads, row.pause_ms);
  }
}

TEST(SimulatorFaults, ADelayHoldsBackTheHeldReplyToo) {
  SimulatorOnTheWire wire(WithFaults({"3:shift", "4:delay=200"}));
  const size_t kReplyBytes[] = {13, 9, 9};  // what the tables above show
  for (int i = 0; i < 3; ++i) {
    wire.Send(kSession[i]);
    wire.Arrivals(0, 50, kReplyBytes[i]);
  }
  const auto sent = std::chrono::steady_clock::now();
  wire.Send(kSession[3]);
  const auto arrivals = wire.Arrivals(0, 50, 34);
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].bytes, Hex(kWritten + kReadBack));
  EXPECT_GE(arrivals[0].at - sent, std::chrono::milliseconds(100));
}

TEST(SimulatorFaults, APauseOfOneMillisecondStillPartsTheWrites) {
  // Too short to part the reads for sure: the trace shows the writes.
  SimulatorOptions options = WithFaults({"2:stale=1", "2:twice=1"});
  const std::string trace = TraceTo("short_pauses.trace", &options);
  SimulatorOnTheWire wire(std::move(options));
  wire.Send(kSession[0]);
  wire.Arrivals(0, 50, 13);
  wire.Send(kSession[1]);
  wire.Arrivals(0, 50, 31);
  wire.commands_seen();
  EXPECT_EQ(TracedReplies(trace),
            ReadsOf(kSeeked + kThen + kSeeked + kThen + kOpened + kThen + kOpened));
  unlink(trace.c_str());
}

TEST(SimulatorFaults, TheTraceSaysNoReplyWhenNoneOfTheCommandsOwnWentOut) {
  SimulatorOptions options = WithFaults({"1:shift", "3:shift", "4:noreply"});
  const std::string trace = TraceTo("noreply.trace", &options);
  SimulatorOnTheWire wire(std::move(options));
  const size_t kReplyBytes[] = {0, 22, 9, 9};  // as in the tables above
  for (int i = 0; i < 4; ++i) {
    wire.Send(kSession[i]);
    wire.Arrivals(0, 50, kReplyBytes[i]);
  }
  wire.commands_seen();
  std::vector<TraceEntry::Kind> kinds;
  for (const TraceEntry &entry : TraceAt(trace)) kinds.push_back(entry.kind);
  using K = TraceEntry::Kind;
  const std::vector<TraceEntry::Kind> expected = {
      K::kCommand, K::kNoReply,                // shifted, with no reply before it
      K::kCommand, K::kReply,                  // the held seek's and its own
      K::kCommand, K::kReply,                  // shifted: the previous reply
      K::kCommand, K::kReply,   K::kNoReply};  // the held reply, none of its own
  EXPECT_EQ(kinds, expected);
  unlink(trace.c_str());
}

TEST(SimulatorFaults, EveryNthCommandGetsThePeriodicFaultBesideItsOwn) {
  const struct {
    int every;
    std::vector<std::string> reads;
  } kCases[] = {
      {1, {"1E 00 0D 05 00 01 30 01 A1 B2 C3 D4 4D", "1E 00 09 05 00 02 34 01 64"}},
      {2,
       {kSeeked, "1E 00 09 05 00 02 34 01 64", kWritten,
        "1E 00 19 05 00 01 35 01 C0 C1 C2 C3 C4 "
        "C5 C6 C7 C8 C9 CA CB CC CD CE CF EC"}},
  };
  for (const auto &row : kCases) {
    SCOPED_TRACE(row.every);
    SimulatorOptions options = WithFaults({"2:status=2"});
    int every = 0;
    ASSERT_TRUE(ParseFault(std::to_string(row.every) + ":badsum", &every, &options.periodic_fault));
    options.fault_every = every;
    ExpectSession(std::move(options), row.reads);
  }
}

TEST(SimulatorFaults, SplitIntoSingleBytesEachComesInAReadOfItsOwn) {
  SimulatorOnTheWire wire(WithFaults({"1:split=1"}));
  wire.Send(kSeekFrame);
  std::vector<Bytes> expected;
  for (const uint8_t byte : kSeekReply) expected.push_back({byte});
  EXPECT_EQ(wire.Reads(20), expected);
}

TEST(SimulatorFaults, SplitPiecesOfAPausedStaleReplyComeInReadsOfTheirOwn) {
  SimulatorOnTheWire wire(WithFaults({"2:stale=200", "2:split=5"}));
  wire.Send(kSession[0]);
  ASSERT_EQ(wire.Reads(), std::vector<Bytes>{kSeekReply});
  wire.Send(kSession[1]);
  const auto arrivals = wire.Arrivals(20, 50, 22);
  std::vector<Bytes> reads;
  for (const auto &arrival : arrivals) reads.push_back(arrival.bytes);
  EXPECT_EQ(reads, ReadsOf("1E 00 0D 05 00 | 01 30 01 A1 B2 | C3 D4 4C | 1E 00 09 05 00 | "
                           "01 34 01 62"));
  ASSERT_EQ(arrivals.size(), 5u);
  EXPECT_GE(arrivals[3].at - arrivals[2].at, std::chrono::milliseconds(100));
}

TEST(SimulatedModule, ACommandWithABadChecksumGetsNoReply) {
  SimulatorOnTheWire wire;
  wire.Send(Hex("1E 00 08 05 00 FF 30 5B"));
  EXPECT_TRUE(wire.Reads().empty());
  wire.Send(kSeekFrame);
  EXPECT_EQ(wire.Reads(), std::vector<Bytes>{kSeekReply});
  EXPECT_EQ(wire.commands_seen(), 1);
}

TEST(AccessConditions, DataSheetCodesDecodeAndEncode) {
  const struct {
    const char *bits;
    uint8_t code[4];
  } kCases[] = {
      {"FF 07 80", {0, 0, 0, 1}}, {"78 77 88", {4, 4, 4, 3}}, {"7F 07 88", {0, 0, 0, 3}},
      {"08 77 8F", {6, 6, 6, 3}}, {"FF 0F 00", {0, 0, 0, 0}}, {"77 87 88", {0, 0, 0, 7}},
      {"DD 25 A2", {0, 7, 0, 1}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.bits);
    const Bytes bytes = Hex(c.bits);
    AccessConditions conditions;
    ASSERT_TRUE(AccessConditions::Decode(bytes.data(), &conditions));
    EXPECT_EQ(Bytes(conditions.code, conditions.code + 4), Bytes(c.code, c.code + 4));
    uint8_t encoded[3];
    conditions.Encode(encoded);
    EXPECT_EQ(Bytes(encoded, encoded + 3), bytes);
  }
  for (const char *bits : {"FF 0F 80", "00 00 00", "FF FF FF", "FF 07 81"}) {
    AccessConditions conditions;
    EXPECT_FALSE(AccessConditions::Decode(Hex(bits).data(), &conditions)) << bits;
  }
}

TEST(AccessConditions, WordsAndWhatCannotBeUndone) {
  AccessConditions transport = AccessConditions::Transport();
  EXPECT_EQ(DescribeData(0), "read AB; write AB; increment AB; decrement transfer restore AB");
  EXPECT_EQ(DescribeData(4), "read AB; write B");
  EXPECT_EQ(DescribeData(7), "no access");
  const char *const kTrailerWords[8] = {
      "write A by A; read ACCESS by A; read/write B by A; the access bits can never be changed",
      "write A by A; read/write ACCESS by A; read/write B by A",
      "read ACCESS by A; read B by A; key A, the access bits and key B can never be changed",
      "write A by B; read ACCESS by AB; write ACCESS by B; write B by B",
      "write A by B; read ACCESS by AB; write B by B; the access bits can never be changed",
      ("read ACCESS by AB; write ACCESS by B; key A and key B can be changed only after new "
       "access bits"),
      "read ACCESS by AB; key A, the access bits and key B can never be changed",
      "read ACCESS by AB; key A, the access bits and key B can never be changed",
  };
  for (int code = 0; code < 8; ++code)
    EXPECT_EQ(DescribeTrailer(code), kTrailerWords[code]) << code;
  EXPECT_EQ(transport.Irreversible(4, 4), "");
  EXPECT_EQ((AccessConditions{{4, 4, 4, 3}}).Irreversible(4, 4), "");
  EXPECT_EQ((AccessConditions{{0, 0, 0, 6}}).Irreversible(4, 4),
            "the access bits could never be changed again; key A could never be changed again; "
            "key B could never be changed again");
  // Key B readable, and the access bits frozen: a block only key B may
  // write can never be written.
  EXPECT_EQ((AccessConditions{{4, 0, 0, 0}}).Irreversible(8, 4),
            "the access bits could never be changed again; block 8 could never be written again");
  EXPECT_EQ((AccessConditions{{0, 7, 0, 0}}).Irreversible(128, 16),
            "the access bits could never be changed again; blocks 133 to 137 could never be "
            "written again");
  // A key that may write the access bits may open again what they close:
  // read-only blocks, a block for key B while key B reads as data, keys
  // that only new bits let be changed.
  EXPECT_EQ((AccessConditions{{2, 2, 7, 3}}).Irreversible(16, 4), "");
  EXPECT_EQ((AccessConditions{{4, 0, 0, 1}}).Irreversible(8, 4), "");
  EXPECT_EQ((AccessConditions{{0, 7, 0, 1}}).Irreversible(128, 16), "");
  EXPECT_EQ((AccessConditions{{0, 0, 0, 5}}).Irreversible(4, 4), "");
}

}  // namespace
