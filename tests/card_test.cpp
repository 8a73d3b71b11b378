// The card commands through a fake JNIEnv, with the test as the reader
// module: the bytes each command sends, the replies it accepts or refuses,
// and the array handed back on every path.
#include <limits.h>
#include <termios.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "cmifare.h"
#include "support/card_line.h"
#include "support/clock.h"
#include "support/emulator.h"
#include "support/stdout_capture.h"
#include "support/test_nodes.h"

namespace {

class CardCommands : public CardLine {
 protected:
  // Obtained once, handed back once in mode 0, nothing written around it,
  // no exception left for the VM.
  static void ExpectHandedBack(const FakeArray &array) {
    EXPECT_EQ(array.gets, 1);
    EXPECT_EQ(array.releases, 1);
    EXPECT_EQ(array.last_release_mode, 0);
    EXPECT_FALSE(array.guard_damaged);
    EXPECT_FALSE(FakeJni::exception_pending());
  }
};

const char kSeekReply[] = "1E 00 0D 05 00 01 30 80 DE AD BE EF 19";
const char kReadReply[] =
    "1E 00 19 05 00 01 35 01 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 6B";

TEST_F(CardCommands, SeekReturnsTheResultByteAndCopiesThePayload) {
  PeerSends(kSeekReply);
  FakeArray out(8, 0x55);
  EXPECT_EQ(Seek(out), 128);
  EXPECT_EQ(PeerReceives(), HexBytes("1E 00 08 05 00 FF 30 5A"));
  EXPECT_EQ(out.contents, Signed(HexBytes("DE AD BE EF 55 55 55 55")));
  ExpectHandedBack(out);
  EXPECT_EQ(MsgLen, 13);
  EXPECT_EQ(PacketLen, 13);
}

TEST_F(CardCommands, ReadCopiesTheBlock) {
  PeerSends(kReadReply);
  FakeArray out(16);
  EXPECT_EQ(Read(4, out), 16);
  EXPECT_EQ(PeerReceives(), HexBytes("1E 00 09 05 00 FF 35 04 64"));
  EXPECT_EQ(out.contents, Signed(HexBytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF")));
  ExpectHandedBack(out);
}

TEST_F(CardCommands, VerifyAndWriteSendSelectorsThenBytes) {
  FakeArray key(Signed(HexBytes("FF FF FF FF FF FF 99")));
  PeerSends("1E 00 09 05 00 01 34 01 62");
  EXPECT_EQ(Verify(1, 0x60, key, 6), 0);
  EXPECT_EQ(PeerReceives(), HexBytes("1E 00 10 05 00 FF 34 01 60 FF FF FF FF FF FF C1"));
  ExpectHandedBack(key);

  FakeArray data(Signed(HexBytes("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F")));
  PeerSends("1E 00 09 05 00 01 36 01 64");
  EXPECT_EQ(Write(4, data, 16), 0);
  EXPECT_EQ(PeerReceives(),
            HexBytes("1E 00 19 05 00 FF 36 04 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ED"));
  ExpectHandedBack(data);
}

TEST_F(CardCommands, OnlyTheLowEightBitsOfASelectorAreSent) {
  FakeArray out(16);
  PeerSends(kReadReply);
  EXPECT_EQ(Read(260, out), 16);
  EXPECT_EQ(PeerReceives(), HexBytes("1E 00 09 05 00 FF 35 04 64"));

  FakeArray none(0);
  PeerSends("1E 00 09 05 00 01 34 01 62");
  EXPECT_EQ(Verify(-1, 0x161, none, 0), 0);
  EXPECT_EQ(PeerReceives(), HexBytes("1E 00 0A 05 00 FF 34 FF 61 C0"));
}

TEST_F(CardCommands, ZeroBytesSendJustTheSelectors) {
  FakeArray none(0);
  PeerSends("1E 00 09 05 00 01 34 01 62");
  EXPECT_EQ(Verify(1, 0x60, none, 0), 0);
  EXPECT_EQ(PeerReceives(), HexBytes("1E 00 0A 05 00 FF 34 01 60 C1"));
  PeerSends("1E 00 09 05 00 01 36 01 64");
  EXPECT_EQ(Write(8, none, 0), 0);
  EXPECT_EQ(PeerReceives(), HexBytes("1E 00 09 05 00 FF 36 08 69"));
}

TEST_F(CardCommands, LargestPayloadsGoOutWhole) {
  FakeArray key(1022, 0x01);
  PeerSends("1E 00 09 05 00 01 34 01 62");
  EXPECT_EQ(Verify(1, 2, key, 1022), 0);
  const Bytes sent = PeerReceives();
  ASSERT_EQ(sent.size(), 1032u);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 9), HexBytes("1E 04 08 05 00 FF 34 01 02"));

  FakeArray data(1023, 0x01);
  PeerSends("1E 00 09 05 00 01 36 01 64");
  EXPECT_EQ(Write(3, data, 1023), 0);
  EXPECT_EQ(PeerReceives().size(), 1032u);
}

struct ReplyCase {
  const char *name;
  const char *reply;  // waiting in the line before the command starts
  jint expected;
};

TEST_F(CardCommands, RepliesThatDoNotBelongOrFailAreRefused) {
  const ReplyCase kSeekCases[] = {
      {"status byte other than 1", "1E 00 0D 05 00 02 30 80 DE AD BE EF 1A", -1},
      {"another command's reply, though the right one follows",
       "1E 00 09 05 00 01 35 01 63 1E 00 0D 05 00 01 30 80 DE AD BE EF 19", -1},
      {"module code other than 5", "1E 00 0D 06 00 01 30 80 DE AD BE EF 1A", -1},
      {"8 bytes: no result byte", "1E 00 08 05 00 01 30 5C", -1},
      {"result byte 0 still copies", "1E 00 09 05 00 01 30 00 5D", 0},
  };
  for (const ReplyCase &c : kSeekCases) {
    SCOPED_TRACE(c.name);
    FakeArray out(8, 0x55);
    PeerSends(c.reply);
    EXPECT_EQ(Seek(out), c.expected);
    EXPECT_EQ(out.contents, std::vector<jbyte>(8, 0x55));
    ExpectHandedBack(out);
    PeerReceives();
  }
}

TEST_F(CardCommands, ReadCopiesNothingUnlessTheModuleSucceeded) {
  const ReplyCase kCases[] = {
      {"result byte 2",
       "1E 00 19 05 00 01 35 02 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 6C", -1},
      {"status 0", "1E 00 19 05 00 00 35 01 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 6A",
       -1},
      {"a late reply to an earlier seek", kSeekReply, -1},
      {"8 bytes whose checksum reads as result 1", "1E A0 08 05 00 01 35 01", -1},
      {"payload longer than out",
       "1E 00 1A 05 00 01 35 01 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00 6C", -1},
      {"empty payload", "1E 00 09 05 00 01 35 01 63", 0},
  };
  for (const ReplyCase &c : kCases) {
    SCOPED_TRACE(c.name);
    FakeArray out(16, 0x55);
    PeerSends(c.reply);
    EXPECT_EQ(Read(4, out), c.expected);
    EXPECT_EQ(out.contents, std::vector<jbyte>(16, 0x55));
    ExpectHandedBack(out);
    PeerReceives();
  }
}

TEST_F(CardCommands, NothingPastTheFirstCompleteFrameOfARead) {
  const char *kAfter[] = {"00 FF 1E 00 55", kSeekReply, "1E 00 09 05 00 01 35 02 64"};
  for (const char *after : kAfter) {
    SCOPED_TRACE(after);
    PeerSends(HexBytes(std::string(kReadReply) + " " + after));  // one write, one read
    FakeArray out(20, 0x55);
    EXPECT_EQ(Read(4, out), 16);
    EXPECT_EQ(out.contents,
              Signed(HexBytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 55 55 55 55")));
    EXPECT_EQ(MsgLen, 25);
    EXPECT_EQ(PacketLen, 25);
    PeerReceives();
    Api_CloseSerial();  // drops what is left on the line
    OpenPort();
  }
}

TEST_F(CardCommands, EmptyArraysAreHandedBackToo) {
  PeerSends(kSeekReply);
  FakeArray seek_out(0);
  EXPECT_EQ(Seek(seek_out), -1);
  ExpectHandedBack(seek_out);
  PeerSends("1E 00 09 05 00 01 34 01 62");
  FakeArray key(0);
  EXPECT_EQ(Verify(1, 0x60, key, 0), 0);
  ExpectHandedBack(key);
  PeerSends(kReadReply);
  FakeArray read_out(0);
  EXPECT_EQ(Read(4, read_out), -1);
  ExpectHandedBack(read_out);
  FakeArray data(0);
  EXPECT_EQ(Write(4, data, 1), -1);
  ExpectHandedBack(data);
}

TEST_F(CardCommands, VerifyAndWriteFailUnlessTheModuleSucceeded) {
  FakeArray bytes(16);
  const ReplyCase kVerifyCases[] = {
      {"result byte 2", "1E 00 09 05 00 01 34 02 63", -1},
      {"8 bytes whose checksum reads as result 1", "1E A1 08 05 00 01 34 01", -1},
      {"another command's reply", "1E 00 09 05 00 01 36 01 64", -1},
  };
  for (const ReplyCase &c : kVerifyCases) {
    SCOPED_TRACE(c.name);
    PeerSends(c.reply);
    EXPECT_EQ(Verify(1, 0x60, bytes, 6), c.expected);
    PeerReceives();
  }
  const ReplyCase kWriteCases[] = {
      {"result byte 5", "1E 00 09 05 00 01 36 05 68", -1},
      {"8 bytes whose checksum reads as result 1", "1E 9F 08 05 00 01 36 01", -1},
      {"module code 4", "1E 00 09 04 00 01 36 01 63", -1},
  };
  for (const ReplyCase &c : kWriteCases) {
    SCOPED_TRACE(c.name);
    PeerSends(c.reply);
    EXPECT_EQ(Write(4, bytes, 16), c.expected);
    PeerReceives();
  }
  EXPECT_EQ(bytes.gets, 6);
  EXPECT_EQ(bytes.releases, 6);
}

TEST_F(CardCommands, RefusedArgumentsSendNothing) {
  struct Refused {
    const char *name;
    size_t length;
    jint n;
  };
  const Refused kVerify[] = {{"negative n", 16, -1},
                             {"n past the array", 5, 6},
                             {"n above 1022", 1023, 1023},
                             {"n far too large", 16, INT_MAX},
                             {"n most negative", 16, INT_MIN}};
  for (const Refused &r : kVerify) {
    SCOPED_TRACE(std::string("verify: ") + r.name);
    FakeArray bytes(r.length);
    EXPECT_EQ(Verify(1, 0x60, bytes, r.n), -1);
    ExpectHandedBack(bytes);
  }
  const Refused kWrite[] = {
      {"negative n", 16, -1}, {"n past the array", 15, 16}, {"n above 1023", 1024, 1024}};
  for (const Refused &r : kWrite) {
    SCOPED_TRACE(std::string("write: ") + r.name);
    FakeArray bytes(r.length);
    EXPECT_EQ(Write(4, bytes, r.n), -1);
    ExpectHandedBack(bytes);
  }
  EXPECT_TRUE(PeerReceives(1, 50).empty());
}

TEST_F(CardCommands, NullArraysAndElementsThatCannotBeObtainedSendNothing) {
  JNIEnv *env = jni_.env();
  EXPECT_EQ(Java_android_zarn_Cmifare_seek(env, nullptr, nullptr), -1);
  EXPECT_EQ(Java_android_zarn_Cmifare_readMifareCard(env, nullptr, 4, nullptr), -1);
  EXPECT_EQ(Java_android_zarn_Cmifare_verifyMifareCard(env, nullptr, 1, 0x60, nullptr, 0), -1);
  EXPECT_EQ(Java_android_zarn_Cmifare_writeMifareCard(env, nullptr, 4, nullptr, 0), -1);

  FakeArray refused(16);
  refused.refuse_elements = true;
  EXPECT_EQ(Seek(refused), -1);
  EXPECT_EQ(Read(4, refused), -1);
  EXPECT_EQ(Verify(1, 0x60, refused, 6), -1);
  EXPECT_EQ(Write(4, refused, 16), -1);
  EXPECT_EQ(refused.releases, 0);  // never Release after a Get that returned NULL
  EXPECT_FALSE(FakeJni::exception_pending());
  EXPECT_TRUE(PeerReceives(1, 50).empty());
}

TEST_F(CardCommands, ClosedPortFailsAtOnceAndSilently) {
  Api_CloseSerial();
  FakeArray out(16);
  StdoutCapture output;
  EXPECT_EQ(Seek(out), -1);
  EXPECT_EQ(Read(4, out), -1);
  EXPECT_EQ(Verify(1, 0x60, out, 6), -1);
  EXPECT_EQ(Write(4, out, 16), -1);
  EXPECT_EQ(output.Stop(), "");
  EXPECT_EQ(out.gets, 4);
  EXPECT_EQ(out.releases, 4);
}

TEST_F(CardCommands, NoReplyGivesUpAfterAboutASecond) {
  FakeArray out(16, 0x55);
  for (uint8_t byte : HexBytes("1E 00 19 05")) RxDecode(byte);  // reset by the command
  PeerSends("1E 00 19 05 00 01 35 01");                         // a reply that never completes
  const double start = Seconds();
  EXPECT_EQ(Read(4, out), -2);
  const double seconds = Seconds() - start;
  EXPECT_GE(seconds, 1.0);
  EXPECT_LT(seconds, 3.0);
  EXPECT_EQ(MsgLen, 0);
  EXPECT_EQ(PacketLen, 0);
  EXPECT_EQ(out.contents, std::vector<jbyte>(16, 0x55));
  ExpectHandedBack(out);
}

TEST_F(CardCommands, OpenUsesTheReaderPortAtItsRate) {
  Api_CloseSerial();
  EXPECT_EQ(Java_android_zarn_Cmifare_open(jni_.env(), nullptr), 0);
  EXPECT_NE(FD_COM, -1);
  EXPECT_EQ(Java_android_zarn_Cmifare_close(jni_.env(), nullptr), 0);
  EXPECT_EQ(FD_COM, -1);
  EXPECT_EQ(Java_android_zarn_Cmifare_close(jni_.env(), nullptr), 0);

  // The peer's own descriptor keeps the line, and the speed it was left at.
  if (!SpeedReadsBack(B3500000)) GTEST_SKIP() << kEmulatorTermiosLimit;
  termios attributes{};
  ASSERT_EQ(tcgetattr(line_.slave(), &attributes), 0);
  EXPECT_EQ(attributes.c_cflag & (CBAUD | CBAUDEX), static_cast<tcflag_t>(B3500000));
}

}  // namespace
