#pragma once
// A real server (one of Debian's) started by a test: on 127.0.0.1, on a free
// port, with a throw-away directory, its output in DIR/server.log; stopped
// by pid when the test ends. Never the system's service or configuration.
//
//   PeerServer redis({"/usr/bin/redis-server", {"--port", "{port}", "--dir", "{dir}"}});
//   ASSERT_TRUE(redis.ready()) << redis.log();
//
// "{port}" and "{dir}" in the arguments are replaced by the port and the
// directory. The constructor waits until the port accepts connections (or
// the unix socket given exists).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "test_util.h"

class PeerServer {
 public:
  struct Launch {
    std::string binary;
    std::vector<std::string> args;
    int ready_timeout_ms = 15000;
    // Ready when this path (with "{dir}" replaced) exists, instead of when
    // the port accepts connections.
    std::string ready_path = {};
    // Run as this user (for servers that refuse to run as root); 0 = root.
    uid_t uid = 0;
    gid_t gid = 0;
  };

  explicit PeerServer(Launch launch) : launch_(std::move(launch)), port_(free_port()) {
    chmod(dir_.path().c_str(), 0777);
    std::vector<std::string> args{launch_.binary};
    for (const std::string &a : launch_.args) args.push_back(expand(a));
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int log = open((dir_.path() + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      if (launch_.uid != 0) {
        if (setgid(launch_.gid) != 0 || setuid(launch_.uid) != 0) _exit(126);
      }
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ready_ = wait_ready();
  }
  ~PeerServer() { stop(); }
  PeerServer(const PeerServer &) = delete;
  PeerServer &operator=(const PeerServer &) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string &dir() const { return dir_.path(); }
  std::string file(const std::string &name) const { return dir_.file(name); }
  std::string expand(std::string s) const {
    replace(s, "{port}", std::to_string(port_));
    replace(s, "{dir}", dir_.path());
    return s;
  }
  std::string log() const {
    std::ifstream f(dir_.path() + "/server.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Whether the server process is still running.
  bool alive() {
    if (pid_ <= 0) return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // SIGTERM to the server's process group, SIGKILL after a grace period.
  void stop(int grace_ms = 5000) {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    int status;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);  // whatever the server left in its group
    pid_ = -1;
  }

  // A TCP port on 127.0.0.1 that nothing listens on now.
  static int free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(s);
    return port;
  }

  // Whether something accepts connections on 127.0.0.1:port.
  static bool accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
  }

 private:
  static void replace(std::string &s, const std::string &from, const std::string &to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  }

  bool wait_ready() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(launch_.ready_timeout_ms);
    std::string path = launch_.ready_path.empty() ? "" : expand(launch_.ready_path);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!alive()) return false;
      if (path.empty() ? accepts(port_) : access(path.c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  Launch launch_;
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A hostile-peer (tests/fakes/hostile_peer.cpp) on a free loopback port, or
// on a UNIX socket path: silent, garbage, huge, trickle, half, reply or close.
class HostilePeer {
 public:
  explicit HostilePeer(const std::string &mode, const std::string &reply_file = "", const std::string &unix_path = "")
      : proc_(args(mode, reply_file, unix_path), {.binary = VORN_HOSTILE_PEER}) {
    if (proc_.wait_for("listening ", 5000)) port_ = atoi(proc_.output().c_str() + proc_.output().find("listening ") + 10);
  }
  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  // Connections accepted so far.
  size_t accepted() {
    proc_.drain();
    return proc_.count("accepted ");
  }

 private:
  static std::vector<std::string> args(const std::string &mode, const std::string &reply, const std::string &path) {
    std::vector<std::string> a{mode};
    if (!reply.empty()) a.insert(a.end(), {"--reply", reply});
    if (!path.empty()) a.insert(a.end(), {"--unix", path});
    return a;
  }
  AgentProcess proc_;
  int port_ = 0;
};
