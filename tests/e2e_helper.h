#pragma once
// The agent and vorn-collector on loopback: start both, wait for reports,
// stop, so each end-to-end test says only what it checks.

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent_process.h"
#include "test_util.h"

constexpr int kCollectorPort = 18641;

// A System V segment as the kernel lists it.
struct Segment {
  int id;
  key_t key;
  int mode;  // with SHM_DEST once marked for removal
  size_t size;
};

// The segments that process cpid created.
inline std::vector<Segment> segments_of(pid_t cpid) {
  std::vector<Segment> out;
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    long key, id, perms, size, creator;
    if (!(f >> key >> id >> perms >> size >> creator) || creator != cpid) continue;
    struct shmid_ds ds;
    if (shmctl((int)id, IPC_STAT, &ds) != 0) continue;
    out.push_back({(int)id, (key_t)key, (int)ds.shm_perm.mode, (size_t)ds.shm_segsz});
  }
  return out;
}

inline bool segment_exists(int id) {
  struct shmid_ds ds;
  return shmctl(id, IPC_STAT, &ds) == 0;
}

class DeliveryRun {
 public:
  // config_text is the agent's main file; the collector checks with secret.
  DeliveryRun(const std::string &config_text, const std::string &collector_secret)
      : collector_({"--port", std::to_string(kCollectorPort)},
                   {.binary = VORN_COLLECTOR, .env = {"VORN_SECRET=" + collector_secret}}) {
    collector_.wait_for("listening", 5000);
    std::string main = dir_.write("vorn.conf", "address 127.0.0.1\nport " + std::to_string(kCollectorPort) +
                                                   "\n" + config_text);
    agent_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{"--debug", "--config", main, "--conf-glob", dir_.file("vorn.d/*.conf")});
  }
  ~DeliveryRun() { stop(); }

  AgentProcess &agent() { return *agent_; }

  // Waits until the collector has printed n reports.
  bool wait_reports(size_t n, int timeout_ms) { return collector_.wait_for("\"signature\":", timeout_ms, n); }

  // Stops the agent (SIGTERM, status 0 expected) and reads what the
  // collector printed until then.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    agent_->signal(SIGTERM);
    int status = agent_->wait_exit(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Every cycle but the first sent one report: wait until the collector
    // has printed them all (a report that never arrives ends the wait).
    size_t cycles = agent_->count("Main loop iteration at");
    if (cycles > 1) wait_reports(cycles - 1, 3000);
  }

  // One collector line per packet.
  std::vector<std::string> packets() const {
    std::vector<std::string> out;
    const std::string &all = collector_.output();
    for (size_t p = 0, e; (e = all.find('\n', p)) != std::string::npos; p = e + 1) {
      std::string line = all.substr(p, e - p);
      if (line.find("\"signature\":") != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  TempDir dir_;
  AgentProcess collector_;
  std::unique_ptr<AgentProcess> agent_;
  bool stopped_ = false;
};

// The agent in a mount namespace of its own, after `setup` (shell commands)
// ran there; it reports to a collector on kCollectorPort.
inline std::unique_ptr<AgentProcess> agent_in_own_mounts(const TempDir &dir, const std::string &setup,
                                                         const std::string &config_text) {
  std::string conf = dir.write("vorn.conf", "id 42\naddress 127.0.0.1\nport " + std::to_string(kCollectorPort) +
                                                "\n" + config_text);
  return std::make_unique<AgentProcess>(
      std::vector<std::string>{"-m", "--propagation", "private", "sh", "-c", setup + " && exec \"$0\" \"$@\"",
                               VORN_BINARY, "--config", conf, "--conf-glob", dir.file("vorn.d/*.conf")},
      AgentProcess::Options{.binary = "/usr/bin/unshare"});
}

// The figures of one mount in a collector line: "free,total", or "" when
// the mount is not in it.
inline std::string mount_in(const std::string &packet, const std::string &key, const std::string &name) {
  std::string head = "\"" + key + "\":{\"ok\":1,\"name\":\"" + name + "\",\"free\":";
  size_t at = packet.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  size_t end = packet.find(",\"space_perc\"", at);
  std::string v = packet.substr(at, end - at);  // "F,\"total\":T"
  size_t t = v.find(",\"total\":");
  return t == std::string::npos ? v : v.substr(0, t) + "," + v.substr(t + 9);
}

// Kills the FUSE server that wrote its pid to pidfile, when the test ends.
struct FuseGuard {
  std::string pidfile;
  ~FuseGuard() {
    std::ifstream in(pidfile);
    pid_t pid = 0;
    if (in >> pid && pid > 0) kill(pid, SIGKILL);
  }
};
