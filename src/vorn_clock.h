#pragma once
// Monotonic milliseconds and deadlines, for time budgets that carry over
// between waits; the schedule of the agent's loops.

#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

inline long long vorn_now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// One time budget carried across every wait of a task: each wait gets what
// is left of it, so a peer that answers one byte at a time cannot stretch
// the task past its end.
class vorn_deadline {
 public:
  // A deadline ms milliseconds from now.
  static vorn_deadline in_ms(long long ms) { return vorn_deadline(vorn_now_ms() + ms); }
  explicit vorn_deadline(long long at_ms = 0) : at_(at_ms) {}

  long long at_ms() const { return at_; }
  // Milliseconds left; 0 once the deadline has passed.
  long long left_ms() const {
    long long left = at_ - vorn_now_ms();
    return left > 0 ? left : 0;
  }
  bool passed() const { return left_ms() == 0; }
  // The earlier of this deadline and one ms milliseconds from now.
  vorn_deadline at_most_ms(long long ms) const {
    long long other = vorn_now_ms() + ms;
    return vorn_deadline(other < at_ ? other : at_);
  }

  // poll(2) until the deadline: a signal resumes the wait with the time
  // left. More than 0 when a descriptor is ready, 0 once the deadline has
  // passed, -1 on an error (errno set).
  int poll(pollfd *fds, nfds_t n) const {
    for (;;) {
      long long left = left_ms();
      int r = ::poll(fds, n, (int)(left > 0x7fffffff ? 0x7fffffff : left));
      if (r >= 0 || errno != EINTR) return r;
      if (passed()) return 0;
    }
  }
  // Waits for events on one descriptor; the events that came, 0 once the
  // deadline has passed, -1 on an error.
  int wait(int fd, short events) const {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1);
    return r > 0 ? p.revents : r;
  }

 private:
  long long at_;
};

// ---------------------------------------------------------------------------
// The schedule the parent's and the custom worker's loops share

// Iteration wrap shared by the parent's and the custom worker's loops.
constexpr uint64_t VORN_ITERATION_WRAP = 1163962800ULL;

inline uint64_t vorn_next_iteration(uint64_t iteration) {
  iteration++;
  if (iteration == VORN_ITERATION_WRAP) {
    printf("WOW! iteration 1163962800\n");
    iteration = 0;
  }
  return iteration;
}

// Whether the scheduled second has come: (ts mod interval) == randomsecond,
// in unsigned arithmetic. The parent passes the time minus 2, the custom
// worker the plain time.
inline bool vorn_is_cycle_time(time_t ts, uint32_t interval, int32_t randomsecond) {
  if (interval == 0) return false;
  return (uint64_t)ts % interval == (uint32_t)randomsecond;
}

// Seconds from ts to the next cycle second after it (1 to interval).
inline uint32_t vorn_seconds_to_cycle(time_t ts, uint32_t interval, int32_t randomsecond) {
  if (interval == 0) return 1;
  uint32_t phase = (uint32_t)((uint64_t)ts % interval);
  uint32_t d = ((uint32_t)randomsecond % interval + interval - phase) % interval;
  return d == 0 ? interval : d;
}
