#pragma once
// A result captured from a real server as tab-separated text (the client's
// batch output: a line of column names, then one line per row, "NULL" for a
// null value), handed to the probes' row parsers as the client library
// would.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorn_sql.h"

class SqlFixture {
 public:
  // From a file in tests/data, or from text when inline is true.
  explicit SqlFixture(const std::string &name_or_text, bool inline_text = false) {
    std::string text = name_or_text;
    if (!inline_text) {
      std::ifstream f(std::string(VORN_TEST_DATA) + "/" + name_or_text);
      std::stringstream ss;
      ss << f.rdbuf();
      text = ss.str();
    }
    std::istringstream in(text);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
      std::vector<std::string> cells = split(line);
      if (header) {
        names_ = cells;
        header = false;
        continue;
      }
      cells.resize(names_.size());
      cells_.push_back(cells);
    }
    for (const std::string &n : names_) name_ptrs_.push_back(n.c_str());
    for (const auto &row : cells_) {
      std::vector<const char *> v;
      for (const std::string &c : row) v.push_back(c == "NULL" ? nullptr : c.c_str());
      value_ptrs_.push_back(v);
    }
  }

  size_t rows() const { return value_ptrs_.size(); }
  // The row as the library gives it; without_names when the column names
  // are unknown.
  vorn_sql_row row(size_t i, bool without_names = false) const {
    return {value_ptrs_[i].data(), without_names ? nullptr : name_ptrs_.data(), (unsigned)names_.size()};
  }
  template <typename F>
  void each(F f, bool without_names = false) const {
    for (size_t i = 0; i < rows(); i++) f(row(i, without_names));
  }

 private:
  static std::vector<std::string> split(const std::string &line) {
    std::vector<std::string> out;
    size_t p = 0;
    for (;;) {
      size_t t = line.find('\t', p);
      out.push_back(line.substr(p, t == std::string::npos ? std::string::npos : t - p));
      if (t == std::string::npos) break;
      p = t + 1;
    }
    return out;
  }
  std::vector<std::string> names_;
  std::vector<std::vector<std::string>> cells_;
  std::vector<const char *> name_ptrs_;
  std::vector<std::vector<const char *>> value_ptrs_;
};

#include "probe_counter.h"

// One SQL probe counter, its configuration text first, what its init
// printed kept.
struct SqlCounter : ProbeCounter {
  SqlCounter(const char *cfg, const vorn_counter_ops &ops) : ProbeCounter(ops, cfg, true) {}
};
