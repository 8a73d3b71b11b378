// A pseudo-terminal that stands in for the reader's UART: the peer holds the
// master, the library opens the slave by a node name.
#ifndef CMIFARE_TOOLS_PTY_NODE_H
#define CMIFARE_TOOLS_PTY_NODE_H

#include <string>

namespace cmifare_tools {

class PtyNode {
 public:
  PtyNode() = default;
  ~PtyNode();
  PtyNode(const PtyNode &) = delete;
  PtyNode &operator=(const PtyNode &) = delete;

  // Opens a new pair and, unless `node` is empty, publishes the slave as a
  // symbolic link at `node`, replacing whatever was there. The peer keeps a
  // descriptor of the slave too, so that the line and its attributes stay
  // up while the library closes and opens it again.
  bool Open(const std::string &node);

  int master() const { return master_; }
  // The peer's own descriptor of the slave, for reading its attributes.
  int slave() const { return slave_; }
  const std::string &slave_path() const { return slave_path_; }

  // The peer hangs up: every descriptor of the peer is closed.
  void HangUp();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
  std::string node_;
};

}  // namespace cmifare_tools

#endif  // CMIFARE_TOOLS_PTY_NODE_H
