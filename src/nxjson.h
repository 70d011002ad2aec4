#pragma once
// A small lenient JSON reader that parses a text in place into a tree of
// nodes: strings and member names are unescaped where they lie, so the text
// must outlive the tree.

#include <cstddef>
#include <cstdint>

enum nx_json_type {
  NX_JSON_NULL = 0,
  NX_JSON_OBJECT = 1,
  NX_JSON_ARRAY = 2,
  NX_JSON_STRING = 3,
  NX_JSON_INTEGER = 4,
  NX_JSON_DOUBLE = 5,
  NX_JSON_BOOL = 6,
};

struct nx_json {
  nx_json_type type;
  const char *key;
  const char *text_value;
  int64_t int_value;
  double dbl_value;
  int length;
  nx_json *child;
  nx_json *next;
  nx_json *last_child;
};

// Writes the code point of a \uXXXX escape at *p and advances it; 0 for an
// invalid code point. The agent passes none: such escapes stay as written.
typedef int (*nx_json_unicode_encoder)(unsigned int codepoint, char *p, char **endp);

// Deepest nesting a text may have; deeper texts are refused.
constexpr int NX_JSON_MAX_DEPTH = 512;

// The tree of a text may take at most this many bytes of nodes per byte of
// text, and this many whatever the text: a hostile answer of commas and
// zeros (two bytes a value) would otherwise make 36 times its size in
// nodes. The captured answers hold a value per 14 to 24 bytes.
constexpr size_t NX_JSON_NODE_BYTES_PER_TEXT_BYTE = 6;
constexpr size_t NX_JSON_NODE_BYTES_FLOOR = 256u << 10;
// Most nodes a text of text_len bytes may make; a text that needs more fails
// to parse ("too many values for the size of the text").
size_t nx_json_node_budget(size_t text_len);

// The root of the text's tree, or null when the text does not parse (why:
// nx_json_error()).
const nx_json *nx_json_parse(char *text, nx_json_unicode_encoder encoder);
// Why the last parse failed, fit to print; "" when it worked.
const char *nx_json_error();
// Frees a whole tree that nx_json_parse returned (never a node inside one).
void nx_json_free(const nx_json *js);
const nx_json *nx_json_get(const nx_json *json, const char *key);
const nx_json *nx_json_item(const nx_json *json, int idx);
