#pragma once
// One probe counter driven the way the agent drives it: init, update, delta,
// tobson, free; its report element read back with libbson.

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bson.h"
#include "vorn_core.h"
#include "vorn_probe.h"

class ProbeCounter {
 public:
  ProbeCounter(const vorn_counter_ops &ops, const std::string &cfg) : c_(new vorn_mycustom_counter{}) {
    vorn_counter_set(c_.get(), cfg.c_str(), ops);
    if (c_->init) c_->init(c_.get());
  }
  ~ProbeCounter() {
    if (c_->free) c_->free(c_.get());
  }
  ProbeCounter(const ProbeCounter &) = delete;
  ProbeCounter &operator=(const ProbeCounter &) = delete;

  vorn_mycustom_counter &counter() { return *c_; }
  template <typename T>
  T &sample() {
    return *static_cast<T *>(c_->data);
  }
  template <typename T>
  T &reported() {
    return *static_cast<T *>(c_->data_delta);
  }

  int update() { return vorn_counter_update(*c_); }
  // One cycle of `interval` seconds: update, as if the sample came interval
  // seconds after the one before, then delta; returns update's result.
  int cycle(uint32_t interval) {
    int r = update();
    if (c_->prev_sample_ms) c_->sample_ms = c_->prev_sample_ms + interval * 1000LL;
    c_->delta(c_.get(), interval, iteration_++);
    return r;
  }

  // The report element as (key, BSON type) pairs in order; empty when the
  // counter reports nothing.
  std::vector<std::pair<std::string, bson_type_t>> fields() {
    std::vector<std::pair<std::string, bson_type_t>> out;
    with_element([&](bson_iter_t &it) { out.emplace_back(bson_iter_key(&it), bson_iter_type(&it)); });
    return out;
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

 private:
  template <typename F>
  void with_element(F f) {
    vorn_bson_doc d;
    c_->tobson(c_.get(), d.get());
    vorn_bson_finish(d.get());
    bson_t doc;
    bson_iter_t top, it;
    if (!bson_init_static(&doc, reinterpret_cast<const uint8_t *>(vorn_bson_data(d.get())), (size_t)vorn_bson_size(d.get())))
      return;
    if (!bson_iter_init(&top, &doc) || !bson_iter_next(&top) || !BSON_ITER_HOLDS_DOCUMENT(&top)) return;
    if (!bson_iter_recurse(&top, &it)) return;
    while (bson_iter_next(&it)) f(it);
  }

  std::unique_ptr<vorn_mycustom_counter> c_;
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
