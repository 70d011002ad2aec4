#pragma once
// Runs a piece of work that must not run in the agent itself (a client
// library that may abort or hang on a peer's bad reply) in a child process,
// bounded by a deadline. The child hands its result back as one plain record
// through a pipe; the parent waits for it without threads and kills the
// child at the deadline. Whatever the child does, the parent only ever sees
// a complete record or a failure.

#include <cstddef>
#include <type_traits>

enum class vorn_child_status {
  ok,          // the whole record came back
  no_process,  // no pipe or no fork
  timeout,     // no whole record by the deadline; the child was killed
  died,        // the child ended before handing back the whole record
};

const char *vorn_child_strerror(vorn_child_status s);

// Forks; the child runs work(ctx, out) and writes `size` bytes of out to the
// parent, then runs after(ctx) (clean-up that may take the rest of the wait)
// and ends with _exit. The parent copies the record into out when all of it
// came back within wait_ms. The child is always reaped before returning.
vorn_child_status vorn_run_in_child(void *out, size_t size, long long wait_ms, void (*work)(void *ctx, void *out),
                                    void (*after)(void *ctx), void *ctx);

// Typed form: Work is called as work(T &), After as after() in the child.
template <typename T, typename Work, typename After>
vorn_child_status vorn_run_in_child(T &out, long long wait_ms, Work &work, After &after) {
  static_assert(std::is_trivially_copyable_v<T>, "records crossing processes are plain");
  struct both {
    Work &w;
    After &a;
  } ctx{work, after};
  return vorn_run_in_child(
      &out, sizeof out, wait_ms, [](void *c, void *o) { static_cast<both *>(c)->w(*static_cast<T *>(o)); },
      [](void *c) { static_cast<both *>(c)->a(); }, &ctx);
}
