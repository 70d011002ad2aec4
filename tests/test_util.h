#pragma once
// Small helpers shared by the test files.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vorn_config.h"
#include "vorn_core.h"
#include "vorn_customs_core.h"
#include "vorn_docker_core.h"
#include "vorn_helper.h"
#include "vorn_shm.h"
#include "vorn_text.h"

#ifdef VORN_TEST_DATA
// A captured fixture from tests/data, whole; a missing or empty one fails the
// test.
inline std::string fixture(const std::string &name) {
  std::ifstream in(std::string(VORN_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}
#endif

// Descriptors this process has open now.
inline int open_fds() {
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
    n++;
  return n;
}

// A scratch directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vorn-test-XXXXXX";
    const char *p = mkdtemp(tmpl);
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  std::string write(const std::string &name, const std::string &content) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// The segment keys of this test process from base: the agent uses a key
// and the one after it, so processes with neighbouring pids never share one.
inline int32_t test_shm_key(int32_t base) { return base + ((getpid() & 0x7fff) << 1); }

// Back to a fresh process: empty registry, default configuration.
inline void reset_agent_globals() {
  // Library helpers forked in a test go with it (they hold what it set).
  vorn_helpers_stop();
  fflush(stdout);
  testing::internal::CaptureStdout();
  vorn_config_release();
  testing::internal::GetCapturedStdout();
  // A container table made by an "id" line in a test goes with the test.
  vorn_docker_remove(&config.docker);
  clear_shm();
  memset(&stats, 0, sizeof stats);
  init_config();
}

// A test that starts and ends with the agent's globals as a fresh process
// has them.
class AgentTest : public testing::Test {
 protected:
  void SetUp() override { reset_agent_globals(); }
  void TearDown() override { reset_agent_globals(); }
};

// Reads one configuration: main file text and, optionally, extra files in a
// directory of their own; returns parse_config's result and what it printed.
struct ConfigRun {
  int rc;
  std::string out;
};

inline ConfigRun run_parse_config(const TempDir &dir, const std::string &main_text) {
  std::string main = dir.write("main.conf", main_text);
  std::string pattern = dir.file("extra/*.conf");
  vorn_copy_n(config.configFile, sizeof config.configFile, main);
  vorn_copy_n(config.extConfigPattern, sizeof config.extConfigPattern, pattern);
  testing::internal::CaptureStdout();
  int rc = parse_config();
  return {rc, testing::internal::GetCapturedStdout()};
}

// What a local user other than root can do: create the segment with key
// first, mode 0666 and the right size, and fill it with fill. Returns its
// id, or -1.
inline int foreign_segment(key_t key, size_t size, unsigned char fill) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0666);
    void *p = id >= 0 ? shmat(id, nullptr, 0) : (void *)-1;
    if (p == (void *)-1) _exit(2);
    memset(p, fill, size);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return shmget(key, 0, 0);
}
