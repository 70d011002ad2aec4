#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "test_util.h"
#include "vorn_main.h"

namespace {

TEST(Banner, DateFieldsAreZeroPadded) {
  struct tm t = {};
  t.tm_year = 2027 - 1900;
  t.tm_mon = 0;  // January
  t.tm_mday = 5;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 9;
  char buf[128];
  vorn_format_banner(buf, sizeof buf, t, "UTC");
  EXPECT_STREQ(buf, "[2027-01-05 03:04:09 UTC] vorn v0.6.17 started\n");
}

TEST(Signals, HandlerIsOneShot) {
  // The first SIGTERM only sets the flag; the second one ends the process.
  EXPECT_EXIT(
      {
        vorn_install_signal_handlers();
        raise(SIGTERM);
        if (!stop) _exit(3);
        struct sigaction now;
        sigaction(SIGTERM, nullptr, &now);
        if (now.sa_handler != SIG_DFL) _exit(4);
        sigaction(SIGINT, nullptr, &now);
        if (now.sa_handler != on_kill || (now.sa_flags & SA_RESTART)) _exit(5);
        raise(SIGTERM);
        _exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
}

TEST(Signals, WorkerWhoseParentIsAlreadyGoneEnds) {
  // The parent ends before its worker asks for the parent-death signal:
  // the worker sees it gone and ends instead of running on as an orphan.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(stdout);
  pid_t parent = fork();
  if (parent == 0) {
    pid_t me = getpid();
    if (fork() == 0) {
      while (getppid() == me) usleep(1000);
      char verdict = vorn_worker_watch_parent(me) ? 'y' : 'n';
      char alive = vorn_worker_watch_parent(getppid()) ? 'y' : 'n';
      char out[2] = {verdict, alive};
      (void)!write(fds[1], out, 2);
      _exit(0);
    }
    _exit(0);
  }
  close(fds[1]);
  waitpid(parent, nullptr, 0);
  char out[2] = {0, 0};
  ASSERT_EQ(read(fds[0], out, 2), 2);
  close(fds[0]);
  EXPECT_EQ(out[0], 'n');
  EXPECT_EQ(out[1], 'y');
}

TEST(Signals, PipeAndHangUpDoNotEndTheProcess) {
  EXPECT_EXIT(
      {
        vorn_install_signal_handlers();
        raise(SIGPIPE);
        raise(SIGHUP);
        _exit(7);
      },
      testing::ExitedWithCode(7), "");
}

std::string read_all(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pid file holds the process id without a line break, is locked while
// its holder lives, and a stale one is taken over.
TEST(PidFile, LockedForTheHoldersLife) {
  TempDir dir;
  std::string path = dir.write("vorn.pid", "999999999\n");  // stale: nobody holds its lock
  char holder[32];
  int fd = vorn_pid_lock(path.c_str(), holder, sizeof holder);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_all(path), std::to_string(getpid()));
  // A second taker (another open of the file) is refused and learns the
  // holder; the file is left as it was.
  EXPECT_EQ(vorn_pid_lock(path.c_str(), holder, sizeof holder), -2);
  EXPECT_STREQ(holder, std::to_string(getpid()).c_str());
  EXPECT_EQ(read_all(path), std::to_string(getpid()));
  close(fd);
  fd = vorn_pid_lock(path.c_str(), holder, sizeof holder);
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(vorn_pid_lock(dir.file("missing/vorn.pid").c_str(), holder, sizeof holder), -1);
}

}  // namespace
