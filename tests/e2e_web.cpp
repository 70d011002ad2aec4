// The agent with Apache, Nginx and PHP-FPM lines: the real servers' figures
// reach the collector, peers that never answer (or trickle) cost one bounded
// wait each cycle without delaying the reports or showing a password, and a
// status page that is protected or missing is told, never reported.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "e2e_helper.h"
#include "web_servers.h"

namespace {

class WebE2e : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
  }
  void TearDown() override { unlink("/var/run/vorn.pid"); }
};

// A hostile peer on a free port.
int hostile(AgentProcess &p) {
  p.wait_for("listening ", 5000);
  size_t at = p.output().find("listening ");
  return at == std::string::npos ? 0 : atoi(p.output().c_str() + at + 10);
}

TEST_F(WebE2e, FiguresFromRealServersAndReportsOnScheduleBesideSilentPeers) {
  PeerServer apache(apache_peer());
  ASSERT_TRUE(apache.ready()) << apache.log();
  PeerServer nginx(nginx_peer());
  ASSERT_TRUE(nginx.ready()) << nginx.log();
  PeerServer fpm(fpm_peer());
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  TempDir dir;
  std::string reply = dir.write("reply", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nActive connections: 1\n");
  AgentProcess silent({"silent", "--reply", reply}, {.binary = VORN_HOSTILE_PEER});
  AgentProcess trickle({"trickle", "--reply", reply}, {.binary = VORN_HOSTILE_PEER});
  std::string s = std::to_string(hostile(silent)), t = std::to_string(hostile(trickle));
  ASSERT_NE(s, "0");
  ASSERT_NE(t, "0");

  std::string lines = "apache web mon:s3cret@127.0.0.1:" + std::to_string(apache.port()) + "\n" +
                      "nginx web 127.0.0.1:" + std::to_string(nginx.port()) + "/basic_status\n" +
                      "fpm web 127.0.0.1:" + std::to_string(fpm.port()) + " /status\n" +
                      "apache mute 127.0.0.1:" + s + "\nnginx mute 127.0.0.1:" + s + "/basic_status\n" +
                      "fpm mute 127.0.0.1:" + s + " /status\napache slow 127.0.0.1:" + t + "\n" +
                      "nginx slow 127.0.0.1:" + t + "/basic_status\nfpm slow 127.0.0.1:" + t + " /status\n" +
                      "apache locked 127.0.0.1:" + std::to_string(apache.port()) + "\n" +
                      "nginx lost 127.0.0.1:" + std::to_string(nginx.port()) + "/elsewhere\n" +
                      "fpm lost 127.0.0.1:" + std::to_string(fpm.port()) + " /elsewhere\n";
  DeliveryRun run("id 42\ninterval 2\ncounter_tcp_to 2\n" + lines, "");
  // The first report comes after the second cycle; four more must follow
  // two seconds apart although six peers never answer in time.
  ASSERT_TRUE(run.wait_reports(1, 10000)) << run.agent().output();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.wait_reports(5, 12000)) << run.agent().output();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(took, 4 * 2 + 2.5) << "reports fell behind";
  run.stop();

  std::string last = run.packets().back();
  for (const char *key : {"\"Apache_web\":", "\"Nginx_web\":", "\"FPM_web\":"})
    EXPECT_NE(last.find(key), std::string::npos) << key << "\n" << last;
  for (const char *key : {"mute", "slow", "locked", "lost"})
    EXPECT_EQ(last.find(std::string("_") + key), std::string::npos) << last;
  EXPECT_NE(last.find("\"total\":2"), std::string::npos) << last;  // the pool's two processes
  std::string out = run.agent().output();
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  EXPECT_EQ(out.find("bW9uOnMzY3JldA"), std::string::npos);  // its Base64
  EXPECT_NE(out.find("Apache web init with mon *** 127.0.0.1"), std::string::npos) << out;
  // A dead line is told, naming its file and line and the status line.
  for (const char *told : {"[apache] locked (", "[nginx] lost (", "[fpm] lost (", "[nginx] mute ("})
    EXPECT_NE(out.find(told), std::string::npos) << told << "\n" << out;
  for (const char *why : {"): HTTP/1.1 401 Unauthorized\n", "): HTTP/1.1 404 Not Found\n", "): Status: 404 Not Found\n"})
    EXPECT_NE(out.find(why), std::string::npos) << why << "\n" << out;
}

}  // namespace
