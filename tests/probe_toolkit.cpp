// The probe toolkit's exchange against peers that misbehave: every wait is
// bounded, nothing is left open, a bad address is refused.

#include <gtest/gtest.h>

#include <string>

#include "peer_server.h"
#include "test_util.h"
#include "vorn_clock.h"
#include "vorn_config.h"
#include "vorn_http.h"
#include "vorn_probe.h"

namespace {

struct ProbeToolkit : testing::Test {
  void SetUp() override {
    reset_agent_globals();
    config.counter_tcp_to = 1;
  }
};

TEST_F(ProbeToolkit, AddressThatIsNotDottedIpv4IsRefusedWithoutConnecting) {
  vorn_probe_conn c;
  for (const char *bad : {"localhost", "", "127.0.0", "1.2.3.4.5", "[web]"})
    EXPECT_EQ(c.connect_tcp(bad, 6379), vorn_probe_status::bad_address) << bad;
  EXPECT_EQ(c.connect_tcp("127.0.0.1", 0), vorn_probe_status::bad_address);
  EXPECT_EQ(c.connect_unix(std::string(200, 'x').c_str()), vorn_probe_status::bad_address);
  EXPECT_FALSE(c.is_open());
}

TEST_F(ProbeToolkit, HostilePeersCostOneBoundedWaitAndLeaveNothingOpen) {
  TempDir dir;
  // A reply whose frame never completes in time when trickled or halved.
  std::string reply = dir.write("reply", "$20\r\n01234567890123456789\r\n");
  struct Case {
    const char *mode;
    vorn_probe_status want;
  } cases[] = {
      {"silent", vorn_probe_status::timeout},   {"trickle", vorn_probe_status::timeout},
      {"half", vorn_probe_status::closed},      {"close", vorn_probe_status::closed},
      {"garbage", vorn_probe_status::malformed}, {"huge", vorn_probe_status::too_large},
  };
  int before = open_fds();
  for (const Case &k : cases) {
    HostilePeer peer(k.mode, reply);
    ASSERT_GT(peer.port(), 0);
    long long t0 = vorn_now_ms();
    vorn_probe_conn c;
    ASSERT_EQ(c.connect_tcp("127.0.0.1", peer.port()), vorn_probe_status::ok) << k.mode;
    std::string out;
    vorn_frame_redis redis;
    vorn_frame_terminator end{"END\r\n"};
    vorn_probe_status got = k.want == vorn_probe_status::too_large ? c.request("stats\r\n", out, end)
                                                                   : c.request("info\r\n", out, redis);
    EXPECT_EQ(got, k.want) << k.mode;
    long long took = vorn_now_ms() - t0;
    EXPECT_LT(took, 1500) << k.mode << ": one wait of counter_tcp_to at most";
  }
  EXPECT_EQ(open_fds(), before);
}

TEST_F(ProbeToolkit, RefusedPortFailsAtOnce) {
  vorn_probe_conn c;
  long long t0 = vorn_now_ms();
  // Nothing listens on port 1 of the loopback.
  EXPECT_EQ(c.connect_tcp("127.0.0.1", 1), vorn_probe_status::refused);
  EXPECT_LT(vorn_now_ms() - t0, 500);
}

TEST_F(ProbeToolkit, PhaseSharesTheTimeLeftAmongTheProbesStillToPoll) {
  config.counter_tcp_to = 2;
  long long now = vorn_now_ms();
  vorn_probe_phase_begin(now + 1000, 4);
  vorn_probe_phase_next();
  long long w = vorn_probe_wait_ms();
  EXPECT_LE(w, 250);
  EXPECT_GE(w, 200);
  // One budget for the whole poll: what the probe's first waits used is gone.
  usleep(100000);
  EXPECT_LE(vorn_probe_wait_ms(), 150);
  vorn_probe_phase_next();
  vorn_probe_phase_next();
  vorn_probe_phase_next();  // the last probe gets all that is left
  EXPECT_GE(vorn_probe_wait_ms(), 800);
  vorn_probe_phase_end();
  EXPECT_EQ(vorn_probe_wait_ms(), 2000);
  // Late phase: still a short wait for a local peer.
  vorn_probe_phase_begin(now - 5000, 1);
  vorn_probe_phase_next();
  EXPECT_GT(vorn_probe_wait_ms(), 0);
  vorn_probe_phase_end();
}

TEST(ProbePhase, DeadlineIsIntervalLessOneSecondButAtLeastHalf) {
  EXPECT_EQ(vorn_probe_phase_deadline(0, 15), 14000);
  EXPECT_EQ(vorn_probe_phase_deadline(0, 2), 1000);
  EXPECT_EQ(vorn_probe_phase_deadline(0, 1), 500);
  EXPECT_EQ(vorn_probe_phase_deadline(100, 3), 2100);
}

}  // namespace
