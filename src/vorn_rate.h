#pragma once
// Differences and rates of cumulative counters. A counter that went down (a
// restart, a reset, a wrap) yields 0 for that interval, never a wrapped 2^64
// value. Every rate of every counter and probe goes through these.

#include <cstdint>

inline uint64_t vorn_diff(uint64_t current, uint64_t previous) {
  return current >= previous ? current - previous : 0;
}

// Per second over `seconds` (at least 1).
inline uint64_t vorn_rate(uint64_t current, uint64_t previous, uint32_t seconds) {
  return vorn_diff(current, previous) / (seconds ? seconds : 1);
}

// Per second over `seconds` (at least 1), with the fraction kept.
inline double vorn_rate_exact(uint64_t current, uint64_t previous, uint32_t seconds) {
  return (double)vorn_diff(current, previous) / (seconds ? seconds : 1);
}

// Per minute over `seconds` (at least 1): the change times 60, divided by the
// seconds, without overflowing on large counters.
inline uint64_t vorn_rate_per_minute(uint64_t current, uint64_t previous, uint32_t seconds) {
  unsigned __int128 v = (unsigned __int128)vorn_diff(current, previous) * 60u / (seconds ? seconds : 1);
  return v > UINT64_MAX ? UINT64_MAX : (uint64_t)v;
}

// Change per minute of a level (a figure that may rise or fall, such as a
// number of connections) over `seconds` (at least 1): signed, so a level
// that fell gives a negative change.
inline int64_t vorn_level_change_per_minute(uint64_t current, uint64_t previous, uint32_t seconds) {
  __int128 v = ((__int128)current - (__int128)previous) * 60 / (seconds ? seconds : 1);
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return (int64_t)v;
}

// The same rates over a span measured in milliseconds (at least 1). Over a
// whole number of seconds they give exactly what the per-second forms give.
inline uint64_t vorn_rate_ms(uint64_t current, uint64_t previous, long long ms) {
  unsigned __int128 v = (unsigned __int128)vorn_diff(current, previous) * 1000u / (unsigned long long)(ms > 0 ? ms : 1);
  return v > UINT64_MAX ? UINT64_MAX : (uint64_t)v;
}

inline double vorn_rate_exact_ms(uint64_t current, uint64_t previous, long long ms) {
  return (double)vorn_diff(current, previous) * 1000.0 / (double)(ms > 0 ? ms : 1);
}

inline uint64_t vorn_rate_per_minute_ms(uint64_t current, uint64_t previous, long long ms) {
  unsigned __int128 v = (unsigned __int128)vorn_diff(current, previous) * 60000u / (unsigned long long)(ms > 0 ? ms : 1);
  return v > UINT64_MAX ? UINT64_MAX : (uint64_t)v;
}

inline int64_t vorn_level_change_per_minute_ms(uint64_t current, uint64_t previous, long long ms) {
  __int128 v = ((__int128)current - (__int128)previous) * 60000 / (ms > 0 ? ms : 1);
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return (int64_t)v;
}
