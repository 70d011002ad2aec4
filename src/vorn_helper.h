#pragma once
// The library helpers: every call into a client library (MySQL/MariaDB and
// Sphinx through the MySQL client library, PostgreSQL through libpq, MongoDB
// through libmongoc) runs in a helper process, one per library, so the agent
// never blocks in code it cannot bound and never loads a client library.
//
// A probe's update sends its poll to its library's helper: the probe's job,
// a plain record holding the counter's record and whatever else the poll
// needs. The agent waits at most the probe's wait (vorn_probe_wait_ms); a
// helper that has not answered by then is killed, that poll fails, and the
// next poll of the library starts a new helper, so a hung server costs its
// own probe's share and nothing more. A helper is forked from the agent at
// the first poll of its library, keeps what its polls keep between polls (a
// connection per counter), and ends with the agent.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "mycustom.h"
#include "vorn_clock.h"
#include "vorn_complain.h"

enum class vorn_library : uint8_t { mysql, postgre, mongo };  // Sphinx goes through mysql
constexpr unsigned VORN_LIBRARIES = 3;

// Largest job a poll may send (the record and what the poll needs).
constexpr size_t VORN_HELPER_JOB_MAX = 8192;

// What a counter keeps in its helper between polls (a connection): made by
// a poll, kept for the settings it was made with, dropped when a poll fails.
class vorn_kept {
 public:
  vorn_kept() = default;
  vorn_kept(const vorn_kept &) = delete;
  vorn_kept &operator=(const vorn_kept &) = delete;
  ~vorn_kept() { drop(); }

  // The kept object when it was made for these settings (a text the poll
  // makes of them); null otherwise, and whatever was kept for other
  // settings is dropped.
  template <typename T>
  T *find(std::string_view settings) {
    if (p_ && settings == settings_) return static_cast<T *>(p_);
    drop();
    return nullptr;
  }
  template <typename T>
  T *keep(std::unique_ptr<T> p, std::string_view settings) {
    drop();
    p_ = p.release();
    drop_ = [](void *q) { delete static_cast<T *>(q); };
    settings_.assign(settings);
    return static_cast<T *>(p_);
  }
  void drop() {
    if (p_) drop_(p_);
    p_ = nullptr;
    settings_.clear();
  }

 private:
  void *p_ = nullptr;
  void (*drop_)(void *) = nullptr;
  std::string settings_;
};

// One poll as it runs in the helper.
struct vorn_helper_call {
  // The poll's time there: a little less than the agent waits, so the
  // library's own time-outs end it with their reason before the agent gives
  // up on it.
  vorn_deadline deadline;
  long long wait_ms;
  vorn_kept &kept;  // what this counter keeps in this helper
  std::string why;  // the reason of a failed poll (never a password)
};

// A kind of poll that runs in a library's helper; each probe file registers
// its own with VORN_REGISTER_HELPER_OP.
struct vorn_helper_op {
  const char *name;
  vorn_library library;
  size_t job_size;
  // Fills the job's record; false with the reason in call.why.
  bool (*poll)(void *job, vorn_helper_call &call);
  // At the helper's orderly end, once every kept object is dropped; may be
  // null.
  void (*finish)();
};

struct vorn_helper_op_entry {
  explicit vorn_helper_op_entry(const vorn_helper_op &op);
  const vorn_helper_op *op;
  vorn_helper_op_entry *next;
};
#define VORN_REGISTER_HELPER_OP_2(op, line) static vorn_helper_op_entry vorn_helper_op_entry_##line(op)
#define VORN_REGISTER_HELPER_OP_1(op, line) VORN_REGISTER_HELPER_OP_2(op, line)
#define VORN_REGISTER_HELPER_OP(op) VORN_REGISTER_HELPER_OP_1(op, __LINE__)

// Runs op's poll on job (op.job_size bytes) in its library's helper, within
// the probe's wait; key names what the helper keeps for it (the counter).
// True when the poll worked; false with the reason in why. job comes back
// as the helper left it when the helper answered, untouched otherwise.
bool vorn_helper_poll(const vorn_helper_op &op, const void *key, void *job, size_t size, std::string &why);

// An update through a helper: job.d is the counter's record, sent with what
// else the job holds; the record comes back (not ok when the poll failed)
// and the result goes to the failure reporter.
template <typename Job>
int32_t vorn_helper_update(vorn_mycustom_counter *cnt, const vorn_helper_op &op, Job &job) {
  static_assert(std::is_trivially_copyable_v<Job>, "a job crosses processes as it is");
  std::string why;
  bool ok = vorn_helper_poll(op, cnt, &job, sizeof job, why);
  auto *d = static_cast<decltype(job.d) *>(cnt->data);
  *d = job.d;
  if (!ok) {
    d->ok = 0;
    return vorn_counter_failed(cnt, "%s", why.c_str());
  }
  return vorn_counter_worked(cnt);
}

// Ends every helper: each is told to end (it closes what it keeps), and
// killed when it has not ended within a moment. At the agent's end.
void vorn_helpers_stop();
// In a process forked from the agent (a worker, a helper): lets go of the
// agent's helpers' links without ending them.
void vorn_helpers_forget();
// A library's running helper (0: none), for tests and benchmarks.
pid_t vorn_helper_pid(vorn_library library);
