#pragma once
// A hostile peer (tests/fakes/hostile_peer.cpp) on a free loopback port.

#include <cstdlib>
#include <string>
#include <vector>

#include "agent_process.h"

// A hostile peer on a free port; port() once it listens.
class Hostile {
 public:
  explicit Hostile(const std::string &mode, const std::string &reply_file = "")
      : proc_(args(mode, reply_file), {.binary = VORN_HOSTILE_PEER}) {
    proc_.wait_for("listening ", 5000);
    size_t at = proc_.output().find("listening ");
    port_ = at == std::string::npos ? 0 : atoi(proc_.output().c_str() + at + 10);
  }
  int port() const { return port_; }

 private:
  static std::vector<std::string> args(const std::string &mode, const std::string &reply) {
    std::vector<std::string> a{mode};
    if (!reply.empty()) a.insert(a.end(), {"--reply", reply});
    return a;
  }
  AgentProcess proc_;
  int port_ = 0;
};
