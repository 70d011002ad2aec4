#pragma once
// A counter's three data records: allocation (zero-filled by init, released
// by free), typed access, and the delta step every counter takes.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mycustom.h"

template <typename T>
inline bool vorn_alloc_records(vorn_mycustom_counter *c, bool with_history) {
  c->data = calloc(1, sizeof(T));
  if (with_history) {
    c->data_prev = calloc(1, sizeof(T));
    c->data_delta = calloc(1, sizeof(T));
  }
  return c->data && (!with_history || (c->data_prev && c->data_delta));
}

inline int32_t vorn_free_records(vorn_mycustom_counter *c) {
  free(c->data);
  free(c->data_prev);
  free(c->data_delta);
  c->data = c->data_prev = c->data_delta = nullptr;
  return 1;
}

// The current sample, the previous one and the reportable delta of a counter
// whose records are of type T.
template <typename T>
struct vorn_records {
  T *cur;
  T *prev;
  T *delta;
  explicit operator bool() const { return cur && prev && delta; }
};

template <typename T>
inline vorn_records<T> vorn_records_of(vorn_mycustom_counter *c) {
  return {static_cast<T *>(c->data), static_cast<T *>(c->data_prev), static_cast<T *>(c->data_delta)};
}

// How the delta step copies a record and where its ok flag is: by default the
// whole record, and the field ok.
template <typename T>
struct vorn_whole_record {
  static void start(T &delta, const T &cur) { delta = cur; }
  static void keep(T &prev, const T &cur) { prev = cur; }
  static int32_t &ok(T &r) { return r.ok; }
};

// A record holding a list of entries (ndevs used ones in the array List):
// the delta starts empty, and only the used entries are kept.
template <typename T, auto List>
struct vorn_list_record : vorn_whole_record<T> {
  static void start(T &delta, const T &) { delta.ndevs = 0; }
  static void keep(T &prev, const T &cur) {
    prev.ok = cur.ok;
    prev.ndevs = cur.ndevs;
    memcpy(prev.*List, cur.*List, sizeof((cur.*List)[0]) * cur.ndevs);
  }
};

// The delta step: the delta starts from the sample; on the first iteration,
// or when this sample or the previous one failed, it is not reportable (ok 0);
// otherwise rates(cur, prev, delta) fills it and it is reportable (ok 1).
// The sample then becomes the previous one.
template <typename T, typename Record = vorn_whole_record<T>, typename Rates>
inline int32_t vorn_delta_step(vorn_mycustom_counter *c, uint64_t iteration, Rates rates) {
  vorn_records<T> r = vorn_records_of<T>(c);
  if (!r) return 1;
  Record::start(*r.delta, *r.cur);
  if (iteration != 0 && Record::ok(*r.cur) && Record::ok(*r.prev)) {
    rates(*r.cur, *r.prev, *r.delta);
    Record::ok(*r.delta) = 1;
  } else {
    Record::ok(*r.delta) = 0;
  }
  Record::keep(*r.prev, *r.cur);
  return 1;
}
