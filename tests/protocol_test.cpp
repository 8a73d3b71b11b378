// Frames out (checksum, SentPacket) and frames in (RxDecode, ClearPacket,
// IsSuccessRecv), the frames written out byte by byte.
#include <limits.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cmifare.h"
#include "simulator.h"
#include "support/clock.h"
#include "support/peer_line.h"
#include "support/stdout_capture.h"

namespace {

// ---- checksum ---------------------------------------------------------------

TEST(GetChkSum, IsThePlainSumModulo256) {
  const char wraps[] = {'\xFF', '\x02'};
  EXPECT_EQ(GetChkSum(wraps, 2), 0x01);
  EXPECT_EQ(GetChkSum(wraps, 1), 0xFF);
  char all_ff[255];
  memset(all_ff, 0xFF, sizeof all_ff);
  EXPECT_EQ(GetChkSum(all_ff, 255), (255 * 255) % 256);
  const Bytes frame = HexBytes("1E 00 09 05 00 FF 35 04");
  EXPECT_EQ(GetChkSum(reinterpret_cast<const char *>(frame.data()), 8), 0x64);
}

TEST(GetChkSum, NothingToSumIsZero) {
  EXPECT_EQ(GetChkSum("abc", 0), 0);
  EXPECT_EQ(GetChkSum("abc", -1), 0);
  EXPECT_EQ(GetChkSum("abc", INT_MIN), 0);
  EXPECT_EQ(GetChkSum(nullptr, 5), 0);
}

// ---- decoder ----------------------------------------------------------------

struct DecodeCase {
  const char *name;
  const char *bytes;    // fed one by one after ClearPacket
  const char *results;  // RxDecode's result for each byte
  int msg_len;          // afterwards
  int packet_len;
};

const DecodeCase kDecodeCases[] = {
    {"garbage byte, then a frame", "00 1E 00 09 05 00 01 34 01 62", "0000000001", 9, 9},
    {"smallest frame", "1E 00 08 05 00 01 30 5C", "00000001", 8, 8},
    {"declared length below 8, then a frame", "1E 00 05 1E 00 09 05 00 01 34 01 62",
     "000"
     "000000001",
     9, 9},
    {"declared length 7 drops the frame; its rest is skipped", "1E 00 07 05 00 01 30", "0000000", 0,
     0},
    {"declared length 0", "1E 00 00", "000", 0, 0},
    {"checksum mismatch leaves the collector hunting", "1E 00 09 05 00 01 34 01 63", "000000000", 0,
     0},
    {"bad frame, then a good one", "1E 00 09 05 00 01 34 01 63 1E 00 09 05 00 01 34 01 62",
     "000000000"
     "000000001",
     9, 9},
    {"length high byte counts in the sum, not in the length", "1E 01 09 05 00 01 34 01 63",
     "000000001", 9, 9},
    {"length high byte left out of the sum fails", "1E 01 09 05 00 01 34 01 62", "000000000", 0, 0},
    {"01 10 is 16 bytes long", "1E 01 10 05 00 01 35 01 AA AA AA AA AA AA AA 11",
     "0000000000000001", 16, 16},
    {"0x1E inside a frame means nothing", "1E 00 0A 05 00 01 35 1E 1E 9F", "0000000001", 10, 10},
    {"checksum that wraps", "1E 00 0B 05 00 01 35 01 FF FF 63", "00000000001", 11, 11},
    {"garbage before a frame", "FF 00 1F 05 62 1E 00 09 05 00 01 34 01 62",
     "00000"
     "000000001",
     9, 9},
    {"a dropped frame is not searched again for a start byte", "1E 1E 00 09 05 00 01 34 01 62",
     "0000000000", 0, 0},
    {"a partial frame stays collecting", "1E 00 19 05 00 01 35", "0000000", 7, 25},
    {"after a complete frame, bytes pile up behind it", "1E 00 08 05 00 01 30 5C 1E 00 08",
     "00000001000", 11, 8},
};

TEST(RxDecode, TableOfByteSequences) {
  for (const DecodeCase &c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    ClearPacket();
    const Bytes bytes = HexBytes(c.bytes);
    ASSERT_EQ(bytes.size(), strlen(c.results));
    std::string results;
    for (uint8_t byte : bytes) results += static_cast<char>('0' + RxDecode(byte));
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(MsgLen, c.msg_len);
    EXPECT_EQ(PacketLen, c.packet_len);
    // What is collected is always the latest MsgLen bytes fed in.
    EXPECT_EQ(Bytes(MsgBuf, MsgBuf + c.msg_len), Bytes(bytes.end() - c.msg_len, bytes.end()));
  }
}

TEST(RxDecode, CompleteFrameStandsInMsgBuf) {
  ClearPacket();
  const Bytes frame = HexBytes("1E 00 0D 05 00 01 30 80 DE AD BE EF 19");
  int completed = 0;
  for (uint8_t byte : frame) completed += RxDecode(byte);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(Bytes(MsgBuf, MsgBuf + MsgLen), frame);
}

TEST(RxDecode, TakesTheLowEightBitsOfItsArgument) {
  ClearPacket();
  // As a signed char would pass them: 0x9F arrives as -97.
  const int bytes[] = {0x11E, 0x00, 0x0A, 0x05, 0x00,
                       0x01,  0x35, 0x1E, 0x1E, static_cast<signed char>(0x9F)};
  std::string results;
  for (int byte : bytes) results += static_cast<char>('0' + RxDecode(byte));
  EXPECT_EQ(results, "0000000001");
  EXPECT_EQ(MsgBuf[9], 0x9F);
}

TEST(RxDecode, AnyChangedByteOfAFrameKeepsItFromCompleting) {
  Bytes frame = HexBytes("1E 00 19 05 00 01 35 01 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  frame.push_back(static_cast<uint8_t>(
      GetChkSum(reinterpret_cast<const char *>(frame.data()), static_cast<int>(frame.size()))));
  for (size_t position = 0; position < frame.size(); ++position) {
    SCOPED_TRACE(position);
    Bytes changed = frame;
    changed[position] ^= 0x01;
    ClearPacket();
    int completed = 0;
    for (uint8_t byte : changed) completed += RxDecode(byte);
    EXPECT_EQ(completed, 0);
    // Whatever state that left, a cleared collector finds the good frame.
    ClearPacket();
    for (uint8_t byte : frame) completed += RxDecode(byte);
    EXPECT_EQ(completed, 1);
  }
}

TEST(RxDecode, FeedingPastAFullBufferStartsAfreshInsideIt) {
  ClearPacket();
  for (uint8_t byte : HexBytes("1E 00 08 05 00 01 30 5C")) RxDecode(byte);
  ASSERT_EQ(MsgLen, 8);
  int completed = 0;
  while (MsgLen < 2048) completed += RxDecode(0x1E);
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(PacketLen, 8);

  // The 2049th byte drops all of it and is the first byte of a new frame.
  for (uint8_t byte : HexBytes("1E 00 09 05 00 01 34 01")) EXPECT_EQ(RxDecode(byte), 0);
  EXPECT_EQ(MsgLen, 8);
  EXPECT_EQ(PacketLen, 9);
  EXPECT_EQ(RxDecode(0x62), 1);

  // Bytes that are no start byte at a full buffer leave it hunting.
  while (MsgLen < 2048) RxDecode(0x00);
  EXPECT_EQ(RxDecode(0x00), 0);
  EXPECT_EQ(MsgLen, 0);
  EXPECT_EQ(PacketLen, 0);
}

TEST(RxDecode, CountersSetFromOutsideCannotMoveItOutOfItsBuffer) {
  for (int32_t bad : {-1, 2048, 5000, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(bad);
    MsgLen = bad;
    EXPECT_EQ(RxDecode(0x1E), 0);
    EXPECT_EQ(MsgLen, 1);
  }
}

TEST(ClearPacket, EmptiesTheCollector) {
  for (uint8_t byte : HexBytes("1E 00 19 05 00 01 35")) RxDecode(byte);
  ClearPacket();
  EXPECT_EQ(MsgLen, 0);
  EXPECT_EQ(PacketLen, 0);
  for (uint8_t byte : MsgBuf) ASSERT_EQ(byte, 0);
}

// ---- sending ----------------------------------------------------------------

class Sending : public PeerLine {
 protected:
  void SetUp() override {
    PeerLine::SetUp();
    OpenPort();
  }
};

TEST_F(Sending, FramesAsTheyGoOnTheWire) {
  const uint8_t any = 0x77;
  EXPECT_EQ(SentPacket(5, 0x30, &any, 0), 8);
  EXPECT_EQ(PeerReceives(), HexBytes("1E 00 08 05 00 FF 30 5A"));
  EXPECT_EQ(SentPacket(5, 0x30, nullptr, 0), 8);
  EXPECT_EQ(PeerReceives(), HexBytes("1E 00 08 05 00 FF 30 5A"));

  const uint8_t block = 0x04;
  EXPECT_EQ(SentPacket(5, 0x35, &block, 1), 9);
  EXPECT_EQ(PeerReceives(), HexBytes("1E 00 09 05 00 FF 35 04 64"));
  EXPECT_EQ(SentLen, 9);
  EXPECT_EQ(Bytes(SentBuf, SentBuf + 9), HexBytes("1E 00 09 05 00 FF 35 04 64"));

  // Only the low 8 bits of the module and command codes are sent.
  EXPECT_EQ(SentPacket(0x105, 0x235, &block, 1), 9);
  EXPECT_EQ(PeerReceives(), HexBytes("1E 00 09 05 00 FF 35 04 64"));
}

TEST_F(Sending, LongPayloadsCarryTheHighLengthByte) {
  const Bytes ones(300, 0x01);
  EXPECT_EQ(SentPacket(5, 0x36, ones.data(), 300), 308);
  Bytes expected = HexBytes("1E 01 34 05 00 FF 36");
  expected.insert(expected.end(), ones.begin(), ones.end());
  expected.push_back(0xB9);
  EXPECT_EQ(PeerReceives(), expected);

  const Bytes zeros(2040, 0x00);
  EXPECT_EQ(SentPacket(5, 0x30, zeros.data(), 2040), 2048);
  expected = HexBytes("1E 08 00 05 00 FF 30");
  expected.insert(expected.end(), zeros.begin(), zeros.end());
  expected.push_back(0x5A);
  EXPECT_EQ(PeerReceives(), expected);
}

TEST_F(Sending, RefusedLengthsWriteNothingAndKeepTheLastFrame) {
  const uint8_t block = 0x04;
  ASSERT_EQ(SentPacket(5, 0x35, &block, 1), 9);
  PeerReceives();
  const Bytes last_frame(SentBuf, SentBuf + sizeof SentBuf);

  static const uint8_t payload[4096] = {};
  struct Refused {
    const void *data;
    int length;
  };
  for (const Refused &refused :
       {Refused{payload, 2041}, Refused{payload, 4096}, Refused{payload, -1},
        Refused{payload, INT_MIN}, Refused{payload, INT_MAX}, Refused{nullptr, 1}}) {
    SCOPED_TRACE(refused.length);
    StdoutCapture output;
    EXPECT_EQ(SentPacket(5, 0x36, refused.data, refused.length), 0);
    EXPECT_EQ(output.Stop(), "");
    EXPECT_EQ(SentLen, 9);
    EXPECT_EQ(Bytes(SentBuf, SentBuf + sizeof SentBuf), last_frame);
  }
  EXPECT_TRUE(PeerReceives(1, 50).empty());
}

TEST(SendingClosed, ClosedPortSendsNothingButKeepsTheFrame) {
  Api_CloseSerial();
  const uint8_t block = 0x04;
  StdoutCapture output;
  EXPECT_EQ(SentPacket(5, 0x35, &block, 1), 0);
  EXPECT_EQ(output.Stop(), "");
  EXPECT_EQ(SentLen, 9);
  EXPECT_EQ(Bytes(SentBuf, SentBuf + 9), HexBytes("1E 00 09 05 00 FF 35 04 64"));
}

// ---- waiting for a reply ----------------------------------------------------

class Waiting : public Sending {};

TEST_F(Waiting, ReplyInOnePiece) {
  ClearPacket();
  PeerSends("1E 00 09 05 00 01 34 01 62");
  EXPECT_EQ(IsSuccessRecv(1000), 0);
  EXPECT_EQ(MsgLen, 9);
}

TEST_F(Waiting, StatusOtherThanOneFails) {
  ClearPacket();
  PeerSends("1E 00 09 05 00 02 34 01 63");
  EXPECT_EQ(IsSuccessRecv(1000), -1);
}

TEST_F(Waiting, LooksAtNeitherModuleNorCommandCode) {
  ClearPacket();
  PeerSends("1E 00 09 07 00 01 99 00 C8");
  EXPECT_EQ(IsSuccessRecv(1000), 0);
}

TEST_F(Waiting, ReplyInPiecesOverSeveralPolls) {
  using namespace cmifare_tools;
  SimulatorOptions options;
  options.faults[1].push_back(Fault{Fault::kSplit, 3, {}});
  Simulator simulator(ReaderModule(Card::FactoryFresh(), true), options);
  std::atomic<bool> stop{false};
  std::thread peer([&] { simulator.Serve(line_.master(), stop); });

  ClearPacket();
  ASSERT_EQ(SentPacket(5, 0x30, nullptr, 0), 8);
  EXPECT_EQ(IsSuccessRecv(1000), 0);
  EXPECT_EQ(Bytes(MsgBuf, MsgBuf + MsgLen), HexBytes("1E 00 0D 05 00 01 30 01 A1 B2 C3 D4 4C"));
  stop = true;
  peer.join();
}

TEST_F(Waiting, ContinuesAFramePartlyCollected) {
  ClearPacket();
  for (uint8_t byte : HexBytes("1E 00 09 05")) RxDecode(byte);
  PeerSends("00 01 34 01 62");
  EXPECT_EQ(IsSuccessRecv(1000), 0);
}

TEST_F(Waiting, NothingArrivingTakesAboutItsPollsAndResetsTheCounters) {
  ClearPacket();
  for (uint8_t byte : HexBytes("1E 00 09 05")) RxDecode(byte);
  const double start = Seconds();
  EXPECT_EQ(IsSuccessRecv(300), -2);
  const double elapsed = (Seconds() - start) * 1e3;
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 1500);
  EXPECT_EQ(MsgLen, 0);
  EXPECT_EQ(PacketLen, 0);
}

TEST_F(Waiting, ZeroOrNegativePollsStillPollOnce) {
  for (int polls : {0, -5}) {
    SCOPED_TRACE(polls);
    ClearPacket();
    const double start = Seconds();
    EXPECT_EQ(IsSuccessRecv(polls), -2);
    EXPECT_GE((Seconds() - start) * 1e3, 1);
    PeerSends("1E 00 09 05 00 01 34 01 62");
    usleep(20000);
    EXPECT_EQ(IsSuccessRecv(polls), 0);
  }
}

TEST(WaitingClosed, NoPortMeansNoReply) {
  Api_CloseSerial();
  EXPECT_EQ(IsSuccessRecv(5), -2);
}

}  // namespace
