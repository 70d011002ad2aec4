#pragma once
// Lookups by dotted member path in a parsed JSON tree.

#include <cstddef>
#include <cstdint>

#include "nxjson.h"

// The node the path reaches (segments are member names; empty ones are
// skipped), or the not-found node.
const nx_json *json_get_item_by_path(const nx_json *json, const char *path);
// 1 with the string copied (cut to len - 1) when the path ends at a string;
// otherwise 0 with result empty.
int json_get_str_by_path(const nx_json *json, const char *path, char *result, size_t len);
// 1 or 0 for a boolean, -1 for anything else.
int json_get_bool_by_path(const nx_json *json, const char *path);
// The reached node's integer value, 0 when the path is missing.
int64_t json_get_long_by_path(const nx_json *json, const char *path);
// Total of a count member over an object of objects; *error is 1 when the
// object is none, or a child lacks the member or holds no count there (a
// negative or fractional number, a text): that child is left out. A total
// past 2^63 - 1 is 2^63 - 1, said in a debug line.
int64_t json_column_sum(const nx_json *object, const char *column, int *error);

// Owner of a parsed tree: parses text in place (the text must outlive the
// tree) and frees the tree when it goes.
class vorn_json_tree {
 public:
  explicit vorn_json_tree(char *text) : root_(text ? nx_json_parse(text, nullptr) : nullptr) {}
  ~vorn_json_tree() {
    if (root_) nx_json_free(root_);
  }
  vorn_json_tree(const vorn_json_tree &) = delete;
  vorn_json_tree &operator=(const vorn_json_tree &) = delete;
  // The root, or null when the text did not parse.
  const nx_json *root() const { return root_; }

 private:
  const nx_json *root_;
};

// A count held by member key of an object: 0 when the member is missing or
// null; false when it is there but not a whole number from 0 to 2^64 - 1 (a
// text, an object, a negative or fractional number).
bool json_get_count(const nx_json *object, const char *key, uint64_t *out);
