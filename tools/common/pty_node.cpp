#include "pty_node.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace cmifare_tools {

PtyNode::~PtyNode() {
  HangUp();
  if (!node_.empty()) unlink(node_.c_str());
}

bool PtyNode::Open(const std::string &node) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
  const char *name = ptsname(master_);
  if (name == nullptr) return false;
  slave_path_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return false;
  if (node.empty()) return true;
  unlink(node.c_str());
  if (symlink(name, node.c_str()) != 0) return false;
  node_ = node;
  return true;
}

void PtyNode::HangUp() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
  slave_ = master_ = -1;
}

}  // namespace cmifare_tools
