#pragma once
// Lookups by dotted member path in a parsed JSON tree, and a walk over a
// JSON text that builds none.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// ---------------------------------------------------------------------------
// One walk over a JSON text

// Reads a JSON text in one pass, in text order, without building a tree and
// without changing or copying the text: the caller enters the objects and
// arrays it wants, reads the values it needs, and every other value is
// skipped (a member's or element's value that the caller leaves alone is
// skipped by the next step). Blanks and commas between values are read
// alike, as the tree reader reads them; a text nested deeper than
// NX_JSON_MAX_DEPTH is refused. After an error every step fails.
//
//   vorn_json_walk w(body);
//   if (!w.enter_object()) return 0;
//   for (std::string_view key; w.next_member(key);)
//     if (key == "unassigned_shards" && !w.read_count(unassigned)) return 0;
//   return w.finish() ? 1 : 0;
class vorn_json_walk {
 public:
  enum class kind : uint8_t { none, object, array, string, number, boolean, null };

  explicit vorn_json_walk(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The kind of the value to read next; none at the end of the text or of a
  // container, and after an error.
  kind peek();
  // Enters the object (array) to read next; false, leaving it to be
  // skipped, when it is of another kind.
  bool enter_object();
  bool enter_array();
  // In an object: true with the next member's name (escapes undone); false
  // at the end of the object, which is then left (or on an error).
  bool next_member(std::string_view &name);
  // In an array: true when another element is to be read; false at the end
  // of the array, which is then left (or on an error).
  bool next_item();
  // Skips the value to read next, whatever it is.
  bool skip();
  // Leaves the object or array the walk is in, passing over what is left.
  bool leave();
  // Reads a count: a whole number from 0 up, or a fraction in range (cut);
  // null is 0. False when the value is another kind or negative (the value
  // is passed over either way).
  bool read_count(uint64_t &out);
  // 1 for true, 0 for false, -1 for any other kind (passed over).
  int read_bool();
  // The text of a string as written (escapes left as they are); false for
  // another kind (passed over).
  bool read_string(std::string_view &out);
  // Leaves every container still open, reading what is left in them: true
  // when the text held one whole JSON value and no error was met.
  bool finish();
  bool failed() const { return failed_; }

 private:
  bool fail();
  void blanks();
  bool take_value();  // a value is due: blanks skipped, false at the end
  bool push(bool object);
  bool pop(char close);
  bool in_object() const;
  bool skip_string();
  bool skip_scalar();
  bool literal(std::string_view word);
  bool scan_to(int depth);

  const char *p_, *end_;
  int depth_ = 0;
  bool pending_ = true;  // a value is due before the next member or element
  bool failed_ = false;
  uint64_t objects_[NX_JSON_MAX_DEPTH / 64] = {};  // bit per open container: an object
  std::string name_;  // a member name whose escapes were undone
};
