// Every figure from its own sample: a rate divides by the time between that
// probe's own two samples, so a peer that stalls before it in one cycle
// never bends it.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_helper.h"
#include "peer_server.h"
#include "probe_counter.h"

namespace {

// A Memcached-speaking peer whose n-th connection answers only after a
// stall; the others at once, with no figures.
class StallingPeer {
 public:
  StallingPeer(int stall_on, int stall_ms) : stall_on_(stall_on), stall_ms_(stall_ms) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, (sockaddr *)&a, sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, (sockaddr *)&a, &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingPeer() {
    done_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (int n = 1; !done_; n++) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[256];
      (void)!read(c, buf, sizeof buf);
      if (n == stall_on_) std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms_));
      (void)!write(c, "END\r\n", 5);
      close(c);
    }
  }
  int fd_ = -1, port_ = 0, stall_on_, stall_ms_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(Samples, APeerThatStallsBeforeAProbeNeverBendsItsRate) {
  if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
  PeerServer memcached({.binary = "/usr/bin/memcached", .args = {"-l", "127.0.0.1", "-p", "{port}", "-U", "0", "-u", "root"}});
  ASSERT_TRUE(memcached.ready()) << memcached.log();
  // Polled first in its group, it holds the real one back by most of a
  // second in the fourth cycle.
  StallingPeer stall(4, 1500);
  ASSERT_GT(stall.port(), 0);

  // Steady traffic: 100 gets a second, on an absolute schedule.
  std::atomic<bool> stop_traffic{false};
  std::thread traffic([&] {
    auto next = std::chrono::steady_clock::now();
    while (!stop_traffic) {
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
      talk(memcached.port(), "get x\r\n", "END\r\n");
    }
  });

  DeliveryRun run("interval 3\ncounter_tcp_to 2\nid 7321\nmemcache 127.0.0.1:" + std::to_string(stall.port()) +
                      "\nmemcache 127.0.0.1:" + std::to_string(memcached.port()) + "\n",
                  "");
  bool got = run.wait_reports(6, 30000);
  stop_traffic = true;
  traffic.join();
  ASSERT_TRUE(got) << run.agent().drain();
  run.stop();

  // The real server's element: its gets per minute in every report.
  const std::regex get("\"127\\.0\\.0\\.1:" + std::to_string(memcached.port()) + "\":\\{\"ok\":1,\"get\":(\\d+)");
  std::vector<double> rates;
  for (const std::string &p : run.packets()) {
    std::smatch m;
    if (std::regex_search(p, m, get)) rates.push_back(std::stod(m[1]));
  }
  ASSERT_GE(rates.size(), 5u) << run.packets().back();
  // The first report's rate may count the traffic's start; the rest are 6000
  // a minute, the stalled cycle and the one after it included.
  for (size_t i = 1; i < rates.size(); i++) {
    EXPECT_GT(rates[i], 6000 * 0.95) << "report " << i;
    EXPECT_LT(rates[i], 6000 * 1.05) << "report " << i;
  }
  EXPECT_NE(run.agent().output().find("[memcache] 127.0.0.1:" + std::to_string(stall.port())), std::string::npos)
      << "the stalled poll failed at its share of the phase";
}

}  // namespace
