#pragma once
// One probe counter driven the way the agent drives it: init, update, delta,
// tobson, free; its report element read back with libbson.

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bson.h"
#include "bson_check.h"
#include "vorn_core.h"
#include "vorn_probe.h"

class ProbeCounter {
 public:
  // The counter made from its configuration text and initialised; with
  // keep_init_output what init printed is kept in init_output instead of
  // going to the test's output.
  ProbeCounter(const vorn_counter_ops &ops, const std::string &cfg, bool keep_init_output = false) {
    vorn_counter_set(&c, cfg.c_str(), ops);
    auto init = [&] { inited = c.init ? c.init(&c) : 1; };
    if (!keep_init_output) {
      init();
      return;
    }
    captured(init);
    init_output = out + err;
  }
  ~ProbeCounter() {
    if (c.free) c.free(&c);
  }
  ProbeCounter(const ProbeCounter &) = delete;
  ProbeCounter &operator=(const ProbeCounter &) = delete;

  template <typename T>
  T &cur() {
    return *static_cast<T *>(c.data);
  }
  template <typename T>
  T &delta() {
    return *static_cast<T *>(c.data_delta);
  }

  // One sample as the agent takes it (the record emptied first, its time
  // kept); what it prints goes to the test's output.
  int update() { return vorn_counter_update(c); }
  // The same with what it printed kept: out, err, and everything in printed.
  int poll() {
    int rc = 0;
    captured([&] { rc = update(); });
    return rc;
  }
  // One cycle of `interval` seconds: update, as if the sample came interval
  // seconds after the one before, then delta; returns update's result.
  int cycle(uint32_t interval) {
    int r = update();
    step(interval);
    return r;
  }
  // The delta of a cycle of `interval` seconds: the last sample taken as if
  // it came interval seconds after the one before.
  void step(uint32_t interval) {
    if (c.prev_sample_ms) c.sample_ms = c.prev_sample_ms + interval * 1000LL;
    c.delta(&c, interval, iteration_++);
  }
  // Runs f with standard output and error kept in out and err (and added to
  // printed).
  template <typename F>
  void captured(F f) {
    fflush(stdout);
    fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    fflush(stdout);
    fflush(stderr);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    printed += out + err;
  }

  // The report element as (key, BSON type) pairs in order; empty when the
  // counter reports nothing.
  std::vector<std::pair<std::string, bson_type_t>> fields() {
    std::vector<std::pair<std::string, bson_type_t>> found;
    with_element([&](bson_iter_t &it) { found.emplace_back(bson_iter_key(&it), bson_iter_type(&it)); });
    return found;
  }
  // Value of one integer element of the report element (-1 when absent).
  int64_t value(const std::string &key) {
    int64_t v = -1;
    with_element([&](bson_iter_t &it) {
      if (key == bson_iter_key(&it)) v = bson_iter_as_int64(&it);
    });
    return v;
  }
  // Whether the counter reports an element this cycle.
  bool reports() { return !fields().empty(); }
  // The counter's part of a report, as JSON.
  std::string report() {
    vorn_bson_doc d;
    c.tobson(&c, d.get());
    vorn_bson_finish(d.get());
    return bson_json(d.get());
  }

  vorn_mycustom_counter c{};
  int32_t inited = 0;
  std::string init_output;
  std::string out, err, printed;

 private:
  template <typename F>
  void with_element(F f) {
    vorn_bson_doc d;
    c.tobson(&c, d.get());
    vorn_bson_finish(d.get());
    bson_t doc;
    bson_iter_t top, it;
    if (!bson_init_static(&doc, reinterpret_cast<const uint8_t *>(vorn_bson_data(d.get())), (size_t)vorn_bson_size(d.get())))
      return;
    if (!bson_iter_init(&top, &doc) || !bson_iter_next(&top) || !BSON_ITER_HOLDS_DOCUMENT(&top)) return;
    if (!bson_iter_recurse(&top, &it)) return;
    while (bson_iter_next(&it)) f(it);
  }

  uint64_t iteration_ = 0;
};

// Traffic for a test: sends req to 127.0.0.1:port (or a UNIX socket path)
// and reads until the reply holds `until`; the reply, or "" on failure.
inline std::string talk(int port, const std::string &req, const std::string &until, const char *unix_path = nullptr) {
  vorn_probe_conn conn;
  vorn_probe_status s = unix_path ? conn.connect_unix(unix_path) : conn.connect_tcp("127.0.0.1", port);
  std::string out;
  vorn_frame_terminator frame{until};
  if (s == vorn_probe_status::ok) s = conn.request(req, out, frame, 64u << 20);
  return s == vorn_probe_status::ok ? out : "";
}
