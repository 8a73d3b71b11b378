// The far end of the reader's line in a test: a pseudo-terminal published
// as the reader's node, with the test writing and reading the master.
#ifndef CMIFARE_TESTS_PEER_LINE_H
#define CMIFARE_TESTS_PEER_LINE_H

#include <poll.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmifare.h"
#include "common/hex.h"
#include "common/pty_node.h"
#include "support/test_nodes.h"

using Bytes = std::vector<uint8_t>;

inline Bytes HexBytes(const std::string &hex) {
  Bytes bytes;
  EXPECT_TRUE(cmifare_tools::ParseHex(hex, &bytes)) << hex;
  return bytes;
}

// Reads from `fd` until `count` bytes have come, nothing came for
// `timeout_ms`, or the bytes stopped coming for 20 ms.
inline Bytes ReadUpTo(int fd, size_t count, int timeout_ms = 500) {
  Bytes bytes;
  while (bytes.size() < count) {
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, bytes.empty() ? timeout_ms : 20) <= 0) break;
    uint8_t chunk[4096];
    const ssize_t got = read(fd, chunk, std::min(sizeof chunk, count - bytes.size()));
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

class PeerLine : public ::testing::Test {
 protected:
  static constexpr int kReaderPort = 2;

  void SetUp() override { ASSERT_TRUE(line_.Open(TestNode(kReaderPort))); }
  void TearDown() override { Api_CloseSerial(); }

  void OpenPort() { ASSERT_EQ(Api_OpenSerial(kReaderPort, 3500000), 1); }

  void PeerSends(const Bytes &bytes) {
    ASSERT_EQ(write(line_.master(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  void PeerSends(const std::string &hex) { PeerSends(HexBytes(hex)); }

  // What the library wrote, up to `count` bytes.
  Bytes PeerReceives(size_t count = 4096, int timeout_ms = 200) {
    return ReadUpTo(line_.master(), count, timeout_ms);
  }

  cmifare_tools::PtyNode line_;
};

#endif  // CMIFARE_TESTS_PEER_LINE_H
