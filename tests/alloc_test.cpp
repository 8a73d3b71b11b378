// Every exported call runs without touching the heap: this binary counts
// the allocations glibc's malloc family serves while a call runs.
#include <fcntl.h>
#include <stddef.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmifare.h"
#include "support/fake_jni.h"
#include "support/peer_line.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {
bool counting = false;
int allocations = 0;
}  // namespace

// operator new reaches these too.
extern "C" void *malloc(size_t size) {
  if (counting) ++allocations;
  return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
  if (counting) ++allocations;
  return __libc_calloc(count, size);
}
extern "C" void *realloc(void *block, size_t size) {
  if (counting) ++allocations;
  return __libc_realloc(block, size);
}

namespace {

template <typename Call>
int AllocationsOf(Call call) {
  allocations = 0;
  counting = true;
  call();
  counting = false;
  return allocations;
}

class Allocations : public PeerLine {};

TEST_F(Allocations, NoExportedCallAllocates) {
  printf("stdout is set up before counting\n");
  FakeJni jni;
  FakeArray out(16), key(std::vector<jbyte>(6, -1));
  const uint8_t block = 4;
  EXPECT_EQ(AllocationsOf([] { Api_OpenSerial(kReaderPort, 3500000); }), 0);
  EXPECT_EQ(AllocationsOf([] { Api_OpenSerial(9, 3500000); }), 0);
  EXPECT_EQ(AllocationsOf([] { Api_WriteSerial("abc", 3); }), 0);
  EXPECT_EQ(AllocationsOf([] { Api_WriteSerial("abc", -1); }), 0);  // prints its text
  PeerReceives();
  unsigned char buffer[64];
  EXPECT_EQ(AllocationsOf([&] { Api_ReadSerial(buffer, sizeof buffer); }), 0);
  EXPECT_EQ(AllocationsOf([&] { SentPacket(5, 0x35, &block, 1); }), 0);
  PeerReceives();
  EXPECT_EQ(AllocationsOf([] { GetChkSum("abc", 3); }), 0);
  EXPECT_EQ(AllocationsOf([] { RxDecode(0x1E); }), 0);
  EXPECT_EQ(AllocationsOf([] { ClearPacket(); }), 0);
  PeerSends("1E 00 09 05 00 01 34 01 62");
  EXPECT_EQ(AllocationsOf([] { IsSuccessRecv(1000); }), 0);

  PeerSends("1E 00 0D 05 00 01 30 01 A1 B2 C3 D4 4C");
  EXPECT_EQ(
      AllocationsOf([&] { Java_android_zarn_Cmifare_seek(jni.env(), nullptr, out.handle()); }), 0);
  PeerSends("1E 00 09 05 00 01 34 01 62");
  EXPECT_EQ(AllocationsOf([&] {
              Java_android_zarn_Cmifare_verifyMifareCard(jni.env(), nullptr, 1, 0x60, key.handle(),
                                                         6);
            }),
            0);
  PeerSends("1E 00 19 05 00 01 35 01 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 6B");
  EXPECT_EQ(AllocationsOf([&] {
              Java_android_zarn_Cmifare_readMifareCard(jni.env(), nullptr, 4, out.handle());
            }),
            0);
  PeerSends("1E 00 09 05 00 01 36 01 64");
  EXPECT_EQ(AllocationsOf([&] {
              Java_android_zarn_Cmifare_writeMifareCard(jni.env(), nullptr, 4, out.handle(), 16);
            }),
            0);
  PeerReceives();
  EXPECT_EQ(AllocationsOf([&] { Java_android_zarn_Cmifare_close(jni.env(), nullptr); }), 0);
  EXPECT_EQ(AllocationsOf([&] { Java_android_zarn_Cmifare_open(jni.env(), nullptr); }), 0);
  EXPECT_EQ(AllocationsOf([] { Api_CloseSerial(); }), 0);

  // The counter itself works.
  EXPECT_EQ(AllocationsOf([] { free(malloc(16)); }), 1);
}

}  // namespace
