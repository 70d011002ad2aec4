#pragma once
// A private RabbitMQ node for tests and benchmarks (Debian's rabbitmq-server
// run as root): its own epmd, node name, ports, data and log directories,
// and the management plugin from a private enabled-plugins file; never the
// system's node or configuration. It takes many seconds to start.
//
//   RabbitNode node;
//   ASSERT_TRUE(node.start()) << node.log();
//   node.add_user("vorn", "secret");   // then the API on node.api_port()

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer_server.h"
#include "test_util.h"

extern char **environ;

// A private node: its own epmd, node name, ports, data and log directories,
// and the management plugin from a private enabled-plugins file. stop() and
// start() again keep its name, ports and data.
class RabbitNode {
 public:
  RabbitNode()
      : epmd_(epmd_launch()),
        amqp_(PeerServer::free_port()),
        api_(PeerServer::free_port()),
        dist_(PeerServer::free_port()) {
    dir_.write("enabled_plugins", "[rabbitmq_management].\n");
    dir_.write("rabbitmq.conf", "listeners.tcp.default = " + std::to_string(amqp_) +
                                    "\nmanagement.tcp.port = " + std::to_string(api_) +
                                    "\nmanagement.tcp.ip = 127.0.0.1\nloopback_users = none\n"
                                    "collect_statistics_interval = 1000\n");
    std::string name = "vorntest-" + std::to_string(getpid()) + "@localhost";
    for (const std::string &kv : std::vector<std::string>{
             "HOME=" + dir_.file("home"), "RABBITMQ_NODENAME=" + name, "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
          "RABBITMQ_NODE_PORT=" + std::to_string(amqp_), "RABBITMQ_DIST_PORT=" + std::to_string(dist_),
          "RABBITMQ_MNESIA_BASE=" + dir_.file("mnesia"), "RABBITMQ_LOG_BASE=" + dir_.file("log"),
          "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir_.file("enabled_plugins"),
          "RABBITMQ_CONFIG_FILE=" + dir_.file("rabbitmq.conf"), "RABBITMQ_PID_FILE=" + dir_.file("pid"),
          "ERL_EPMD_PORT=" + std::to_string(epmd_.port())})
      env_.push_back(kv);
    for (char **e = environ; *e; e++) {
      std::string kv = *e;
      if (kv.rfind("HOME=", 0) != 0 && kv.rfind("RABBITMQ_", 0) != 0 && kv.rfind("ERL_", 0) != 0)
        env_.push_back(kv);
    }
    mkdir(dir_.file("home").c_str(), 0700);
  }
  ~RabbitNode() { stop(); }

  int api_port() const { return api_; }
  bool epmd_ready() const { return epmd_.ready(); }
  std::string log() const {
    std::ifstream f(dir_.file("server.log"));
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
  }

  // Starts the node; true once the management API accepts connections.
  bool start(int timeout_ms = 120000) {
    pid_ = spawn("rabbitmq-server", {}, dir_.file("server.log"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (PeerServer::accepts(api_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid_, SIGKILL);  // helpers the node left in its group
    pid_ = -1;
  }

  // An administrator with this password, allowed everything on "/".
  bool add_user(const std::string &user, const std::string &pass) {
    return ctl({"add_user", user, pass}) && ctl({"set_user_tags", user, "administrator"}) &&
           ctl({"set_permissions", "-p", "/", user, ".*", ".*", ".*"});
  }

  // Runs rabbitmqctl against the node; true when it succeeds.
  bool ctl(const std::vector<std::string> &args) {
    pid_t p = spawn("rabbitmqctl", args, dir_.file("ctl.log"));
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(p, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-p, SIGKILL);
        waitpid(p, &status, 0);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-p, SIGKILL);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  static PeerServer::Launch epmd_launch() {
    PeerServer::Launch s;
    s.binary = "/usr/bin/epmd";
    s.args = {"-port", "{port}"};
    return s;
  }

  pid_t spawn(const std::string &tool, const std::vector<std::string> &args, const std::string &log) {
    std::string bin = "/usr/lib/rabbitmq/bin/" + tool;
    pid_t p = fork();
    if (p == 0) {
      setpgid(0, 0);
      if (chdir(dir_.path().c_str()) != 0) _exit(126);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char *> argv{bin.data()}, envp;
      std::vector<std::string> a = args;
      for (std::string &s : a) argv.push_back(s.data());
      argv.push_back(nullptr);
      for (std::string &s : env_) envp.push_back(s.data());
      envp.push_back(nullptr);
      execve(bin.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    return p;
  }

  TempDir dir_;
  PeerServer epmd_;
  int amqp_, api_, dist_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};
