// Faults on the line during a card command, with the test as the reader
// module: replies that trickle in, floods of near-frames, an output buffer
// that will not drain and replies that come too late. Each ends with the
// documented result, and the port opened again runs the next command right.
// (A peer that hangs up in the middle of a reply is in wait_test.)
#include <time.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "cmifare.h"
#include "simulator.h"
#include "support/card_line.h"
#include "support/clock.h"
#include "support/stdout_capture.h"

namespace {

const char kSeekCommand[] = "1E 00 08 05 00 FF 30 5A";
const char kSeekReply[] = "1E 00 0D 05 00 01 30 80 DE AD BE EF 19";
const char kUid[] = "DE AD BE EF";
const char kReadCommand[] = "1E 00 09 05 00 FF 35 04 64";
const char kReadReply[] =
    "1E 00 19 05 00 01 35 01 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 6B";
const char kBlock[] = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF";

class LineFaults : public CardLine {
 protected:
  void TearDown() override {
    if (module_.joinable()) module_.join();
    CardLine::TearDown();
  }

  // The module, on its own thread: once `command` has arrived whole, it
  // answers by `reply(master)`.
  void ModuleAnswers(const std::string &command, std::function<void(int)> reply) {
    const Bytes expected = HexBytes(command);
    module_ = std::thread([this, expected, reply] {
      const Bytes got = ReadUpTo(line_.master(), expected.size(), 2000);
      EXPECT_EQ(got, expected);
      if (got == expected) reply(line_.master());
    });
  }
  void ModuleAnswers(const std::string &command, const std::string &reply) {
    const Bytes bytes = HexBytes(reply);
    ModuleAnswers(command, [bytes](int master) {
      cmifare_tools::WriteAll(master, bytes.data(), bytes.size());
    });
  }
  void ModuleDone() { module_.join(); }

  // The port closed and opened again, then a read that goes as it should.
  void ExpectReadAfterReopening() {
    Api_CloseSerial();
    OpenPort();
    ModuleAnswers(kReadCommand, kReadReply);
    FakeArray block(16);
    EXPECT_EQ(Read(4, block), 16);
    EXPECT_EQ(block.contents, Signed(HexBytes(kBlock)));
    ModuleDone();
  }

  std::thread module_;
};

TEST_F(LineFaults, ReplyArrivingOneByteAtATimeWithGapsIsCollected) {
  ModuleAnswers(kReadCommand, [](int master) {
    for (uint8_t byte : HexBytes(kReadReply)) {
      cmifare_tools::WriteAll(master, &byte, 1);
      usleep(20000);  // 25 bytes over half a second, within the reply window
    }
  });
  FakeArray block(16);
  EXPECT_EQ(Read(4, block), 16);
  EXPECT_EQ(block.contents, Signed(HexBytes(kBlock)));
  ModuleDone();
  ExpectReadAfterReopening();
}

// A near-frame of `length` bytes: a start byte, its length, `fill` and a
// checksum that does not hold, so the collector drops it whole.
Bytes NearFrame(uint8_t length, uint8_t fill) {
  Bytes frame = {0x1E, 0x00, length};
  frame.resize(length - 1, fill);
  unsigned sum = 0;
  for (uint8_t byte : frame) sum += byte;
  frame.push_back(static_cast<uint8_t>(sum + 1));
  return frame;
}

TEST_F(LineFaults, FloodOfStartBytesAndNearFramesBeforeTheReplyIsWadedThrough) {
  Bytes flood;
  const Bytes pieces[] = {
      HexBytes("00 11 22 FF 1D 1F"),                       // noise
      HexBytes("1E 00 05 1E 00 00 1E 1E 07"),              // lengths below a frame's
      HexBytes("1E 00 0D 05 00 01 30 80 DE AD BE EF 18"),  // the reply, checksum off by one
      HexBytes("1E 1E 09 1E 1E 1E 1E 1E 00"),              // start bytes inside a frame
      NearFrame(255, 0x1E),                                // the longest frame there is
      NearFrame(8, 0x05),                                  // the shortest
  };
  while (flood.size() < 64 * 1024) {
    for (const Bytes &piece : pieces) flood.insert(flood.end(), piece.begin(), piece.end());
  }
  const Bytes reply = HexBytes(kSeekReply);
  flood.insert(flood.end(), reply.begin(), reply.end());
  ModuleAnswers(kSeekCommand, [flood](int master) {
    cmifare_tools::WriteAll(master, flood.data(), flood.size());
  });

  FakeArray out(4);
  EXPECT_EQ(Seek(out), 128);
  EXPECT_EQ(out.contents, Signed(HexBytes(kUid)));
  ModuleDone();
  ExpectReadAfterReopening();
}

TEST_F(LineFaults, OutputThatWillNotDrainFailsTheCommandAtOnce) {
  // The module reads nothing, until the line takes no more. The terminal
  // layer moves output along behind the writer's back, so the line is full
  // only once a pause has made no room.
  const char chunk[4096] = {};
  {
    StdoutCapture quiet;
    long written = 0, before;
    do {
      before = written;
      for (int size : {static_cast<int>(sizeof chunk), 1}) {
        int got;
        while ((got = Api_WriteSerial(chunk, size)) > 0) written += got;
      }
      ASSERT_LT(written, 64L << 20);
      usleep(20000);
    } while (written != before);
  }
  FakeArray out(16, 0x55);
  StdoutCapture output;
  const double start = Seconds();
  EXPECT_EQ(Read(4, out), -1);
  EXPECT_LT(Seconds() - start, 0.1);
  EXPECT_EQ(output.Stop(), "write error: ");
  EXPECT_EQ(out.contents, std::vector<jbyte>(16, 0x55));
  EXPECT_EQ(out.releases, 1);

  while (!PeerReceives(sizeof chunk, 50).empty()) {
  }
  ExpectReadAfterReopening();
}

TEST_F(LineFaults, LateReplyToATimedOutCommandFailsTheNextOne) {
  FakeArray out(4);
  EXPECT_EQ(Seek(out), -2);
  EXPECT_EQ(PeerReceives(), HexBytes(kSeekCommand));
  PeerSends(kSeekReply);  // the module was slow, not silent

  ModuleAnswers(kReadCommand, kReadReply);
  FakeArray block(16, 0x55);
  EXPECT_EQ(Read(4, block), -1);  // it met the seek's reply first
  EXPECT_EQ(block.contents, std::vector<jbyte>(16, 0x55));
  ModuleDone();
  // Opening again discards the read's reply, still waiting in the line.
  ExpectReadAfterReopening();
}

}  // namespace
