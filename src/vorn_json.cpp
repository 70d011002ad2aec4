#include "vorn_json.h"

#include <cmath>
#include <string>
#include <string_view>

#include "vorn_complain.h"
#include "vorn_text.h"

const nx_json *json_get_item_by_path(const nx_json *json, const char *path) {
  const nx_json *node = json;
  std::string_view rest(path ? path : "");
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    std::string segment(rest.substr(0, dot));
    rest.remove_prefix(dot == std::string_view::npos ? rest.size() : dot + 1);
    if (!segment.empty()) node = nx_json_get(node, segment.c_str());
  }
  return node ? node : nx_json_get(nullptr, nullptr);
}

int json_get_str_by_path(const nx_json *json, const char *path, char *result, size_t len) {
  const nx_json *node = json_get_item_by_path(json, path);
  if (node->type != NX_JSON_STRING || !node->text_value) {
    if (len) result[0] = '\0';
    return 0;
  }
  vorn_copy_n(result, len, node->text_value);
  return 1;
}

int json_get_bool_by_path(const nx_json *json, const char *path) {
  const nx_json *node = json_get_item_by_path(json, path);
  return node->type == NX_JSON_BOOL ? (node->int_value ? 1 : 0) : -1;
}

int64_t json_get_long_by_path(const nx_json *json, const char *path) {
  return json_get_item_by_path(json, path)->int_value;
}

namespace {

// The count a node holds: a whole number from 0 up (a double only when it
// is whole, as 1e3 is); false for anything else. A number past 2^63 - 1 was
// read as 2^63 - 1.
bool count_of(const nx_json *v, uint64_t *out) {
  *out = 0;
  if (v->type == NX_JSON_INTEGER) {
    if (v->int_value < 0) return false;
    *out = (uint64_t)v->int_value;
    return true;
  }
  // 1.8446744073709552e19 is 2^64: the first double past the range.
  if (v->type != NX_JSON_DOUBLE || !(v->dbl_value >= 0 && v->dbl_value < 1.8446744073709552e19) ||
      v->dbl_value != std::floor(v->dbl_value))
    return false;
  *out = (uint64_t)v->dbl_value;
  return true;
}

}  // namespace

int64_t json_column_sum(const nx_json *object, const char *column, int *error) {
  if (!object || object->type != NX_JSON_OBJECT) {
    *error = 1;
    return 0;
  }
  *error = 0;
  uint64_t total = 0;  // never past INT64_MAX
  for (const nx_json *c = object->child; c; c = c->next) {
    uint64_t n;
    if (c->type != NX_JSON_OBJECT || !count_of(nx_json_get(c, column), &n)) {
      *error = 1;
      continue;
    }
    total = n >= (uint64_t)INT64_MAX - total ? (uint64_t)INT64_MAX : total + n;
  }
  if (total == (uint64_t)INT64_MAX)
    vorn_debug("JSON: the total of '%s' reaches %lld, the most it can be: counted as that", column,
               (long long)INT64_MAX);
  return (int64_t)total;
}

bool json_get_count(const nx_json *object, const char *key, uint64_t *out) {
  const nx_json *v = nx_json_get(object, key);
  if (v->type == NX_JSON_NULL) {  // missing, or null: nothing counted yet
    *out = 0;
    return true;
  }
  return count_of(v, out);
}
