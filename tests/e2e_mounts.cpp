// The mount counter of the running agent, in a mount namespace of its own:
// views of a file system made by bind mounts are no disks, and the mount
// table is followed while the agent runs.

#include <gtest/gtest.h>

#include <string>

#include "e2e_helper.h"
#include "vorn_mount.h"
#include "vorn_readfile.h"

namespace {

class Mounts : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
    unlink("/var/run/vorn.pid");
    ASSERT_TRUE(collector.wait_for("listening", 5000));
  }
  void TearDown() override { unlink("/var/run/vorn.pid"); }

  // The last report once `more` reports have come ("" when none came).
  std::string report_after(AgentProcess &agent, size_t more) {
    size_t seen = collector.count("\"signature\":");
    EXPECT_TRUE(collector.wait_for("\"signature\":", 8000, seen + more)) << agent.drain();
    size_t last = collector.output().rfind("\"signature\":");
    return last == std::string::npos ? "" : collector.output().substr(last);
  }

  // The size in MiB a report gives the mount at dir, "" when it is not in it.
  static std::string total(const std::string &report, const std::string &dir) {
    std::string figures = mount_in(report, dir, dir);
    return figures.empty() ? "" : figures.substr(figures.find(',') + 1);
  }

  static void stop(AgentProcess &agent) {
    agent.signal(SIGTERM);
    int status = agent.wait_exit(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  TempDir dir;
  AgentProcess collector{{"--port", std::to_string(kCollectorPort)}, {.binary = VORN_COLLECTOR}};
};

// Whether dir is a mount point in the test's own namespace.
bool mount_point_here(const std::string &dir) {
  std::string text;
  if (!vorn_read_file("/proc/self/mountinfo", text)) return false;
  for (const mount_table_entry &e : mount_parse_table(text))
    if (e.dir == dir) return true;
  return false;
}

TEST_F(Mounts, ViewsMadeByBindMountsAreNoDisks) {
  // The agent's mount points are on a tmpfs at /srv of its namespace.
  std::string setup =
      "mount -t tmpfs -o size=1m tmpfs /srv && mkdir -p /srv/disk /srv/again /srv/view /srv/private/tmp "
      "/srv/private/var-tmp && mount -t tmpfs -o size=8m tmpfs /srv/disk && mkdir /srv/disk/sub && "
      // The same file system at its root a second time, and a directory of it.
      "mount --bind /srv/disk /srv/again && mount --bind /srv/disk/sub /srv/view && "
      // What the unit's PrivateTmp and ProtectHome=read-only make.
      "mount --bind /srv/private/var-tmp /var/tmp && "
      "for d in /home /root; do mount --bind $d $d && mount -o remount,bind,ro $d || exit 1; done";
  auto agent = agent_in_own_mounts(dir, setup, "interval 1\n");
  // The private /tmp comes once the agent runs: its binary and configuration
  // may be under /tmp.
  report_after(*agent, 1);
  std::string cover = "nsenter -t " + std::to_string(agent->pid()) + " -m mount --bind /srv/private/tmp /tmp";
  ASSERT_EQ(system(cover.c_str()), 0);
  std::string last = report_after(*agent, 2);
  EXPECT_EQ(total(last, "/srv"), "1") << last;
  EXPECT_EQ(total(last, "/srv/disk"), "8") << last;
  for (const char *view : {"/srv/again", "/srv/view", "/tmp", "/var/tmp"})
    EXPECT_EQ(mount_in(last, view, view), "") << view << " in " << last;
  // /home and /root laid over themselves are views of the file system they
  // are on, unless they are file systems of their own here.
  for (const char *d : {"/home", "/root"}) {
    if (mount_point_here(d)) continue;
    EXPECT_EQ(mount_in(last, d, d), "") << d << " in " << last;
  }
  stop(*agent);
}

TEST_F(Mounts, MountTableIsFollowed) {
  std::string pidfile = dir.file("fuse.pid");
  FuseGuard guard{pidfile};
  // A FUSE file system (asked through the helper) after a tmpfs that goes
  // away: the FUSE one is then at another place in the list.
  auto agent = agent_in_own_mounts(dir,
                                   "mount -t tmpfs -o size=1m tmpfs /srv && "
                                   "mkdir /srv/early /srv/fuse /srv/later /srv/skipped && "
                                   "mount -t tmpfs -o size=2m tmpfs /srv/early && " +
                                       std::string(VORN_HUNG_FUSE) + " /srv/fuse " + pidfile + " answering",
                                   "interval 1\nexclude_mount /srv/skipped\n");
  std::string last = report_after(*agent, 2);
  EXPECT_EQ(total(last, "/srv/early"), "2") << last;
  EXPECT_EQ(total(last, "/srv/fuse"), "6") << last;
  EXPECT_EQ(total(last, "/srv/later"), "") << last;
  // Mounted and unmounted while the agent runs: in the report from the next
  // cycle on, and out of it; an excluded path stays out.
  std::string change = "nsenter -t " + std::to_string(agent->pid()) +
                       " -m sh -c 'mount -t tmpfs -o size=4m tmpfs /srv/later && mount -t tmpfs tmpfs /srv/skipped "
                       "&& umount /srv/early'";
  ASSERT_EQ(system(change.c_str()), 0);
  last = report_after(*agent, 2);
  EXPECT_EQ(total(last, "/srv/later"), "4") << last;
  EXPECT_EQ(total(last, "/srv/early"), "") << last;
  EXPECT_EQ(total(last, "/srv/skipped"), "") << last;
  EXPECT_EQ(total(last, "/srv/fuse"), "6") << last;
  change = "nsenter -t " + std::to_string(agent->pid()) + " -m umount /srv/later";
  ASSERT_EQ(system(change.c_str()), 0);
  last = report_after(*agent, 2);
  EXPECT_EQ(total(last, "/srv/later"), "") << last;
  EXPECT_EQ(total(last, "/srv/fuse"), "6") << last;
  stop(*agent);
}

}  // namespace
