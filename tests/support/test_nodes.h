// The device nodes of the test build of the library.
#ifndef CMIFARE_TESTS_TEST_NODES_H
#define CMIFARE_TESTS_TEST_NODES_H

#include <string>

inline std::string TestNode(int port) {
  return std::string(CMIFARE_TEST_NODE_PREFIX) + std::to_string(port);
}

#endif  // CMIFARE_TESTS_TEST_NODES_H
