#include "nxjson.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>

// Returned by the lookups when nothing matches, so chained calls like nx_json_get(nx_json_get(j,
// "a"), "b") need no null checks. Its type is NX_JSON_NULL, and nx_json_free ignores it.
static const nx_json dummy = {NX_JSON_NULL, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr};

namespace {

// Why the last parse failed ("" when it worked).
char last_error[160];

// Quotes a short excerpt of the text at the error, never the whole rest of
// a large answer.
void error(int line, const char *what, const char *at) {
  // Prints at most 40 characters of the text at the error, adding "..." when more follow; strnlen
  // stops after 41 bytes, so a long remainder is never scanned.
  constexpr int excerpt = 40;
  bool cut = strnlen(at, excerpt + 1) > excerpt;
  fprintf(stderr, "NXJSON PARSE ERROR (line %d): %s at %.*s%s\n", line, what, excerpt, at, cut ? "..." : "");
  // Keeps only the reason, not the excerpt, for nx_json_error.
  snprintf(last_error, sizeof last_error, "%s", what);
}

// The nodes of one parse live in blocks of many, chained from the first; the
// first node of the first block is the parse's result, so freeing the result
// frees them all. One allocation per block, not per node.
constexpr size_t kBlockNodes = 64;
struct node_block {
  node_block *next;
  size_t used;
  nx_json nodes[kBlockNodes];
};
// The blocks of the parse under way (parses are never nested), and how
// many more nodes it may make.
node_block *first_block = nullptr, *last_block = nullptr;
size_t nodes_left = 0, nodes_budget = 0, text_len = 0;

// Recovers the block from the address of its first node; this works only for the node at index 0
// of a block, which the parse's result always is.
node_block *block_of(const nx_json *first_node) {
  return reinterpret_cast<node_block *>(reinterpret_cast<char *>(const_cast<nx_json *>(first_node)) -
                                        offsetof(node_block, nodes));
}

// A new last child of parent; null (with the message) when the parse has
// made as many nodes as its text allows.
nx_json *create_json(nx_json_type type, const char *key, nx_json *parent, const char *at) {
  // Counting down from the budget bounds the memory any text can cause, whatever its nesting or
  // its commas.
  if (nodes_left == 0) {
    char what[120];
    snprintf(what, sizeof what, "too many values for the size of the text (at most %zu in %zu bytes)",
             nodes_budget, text_len);
    error(350, what, at);
    return nullptr;
  }
  nodes_left--;
  if (!last_block || last_block->used == kBlockNodes) {
    // calloc zeroes next and used, and every node's child, next and length fields, which the
    // tree-building below relies on.
    auto *b = static_cast<node_block *>(calloc(1, sizeof(node_block)));
    assert(b && "out of memory");
    if (!b) abort();
    if (last_block)
      last_block->next = b;
    else
      first_block = b;
    last_block = b;
  }
  nx_json *js = &last_block->nodes[last_block->used++];
  js->type = type;
  js->key = key;
  // Appending at last_child keeps children in text order; length counts them.
  if (!parent->last_child) {
    parent->child = parent->last_child = js;
  } else {
    parent->last_child->next = js;
    parent->last_child = js;
  }
  parent->length++;
  return js;
}

// Unescapes the string that starts at p (after its opening quote) in place;
// returns the character after the closing quote, or null.
char *unescape_string(char *s, char **end, nx_json_unicode_encoder encoder) {
  char *p = s, *d = s;
  while (*p) {
    char c = *p;
    if (c == '"') {
      *d = '\0';
      *end = p + 1;
      // The terminator overwrites the closing quote, so the string ends in place; end is set to
      // the character after the quote.
      return s;
    }
    if (c != '\\') {
      *d++ = *p++;
      continue;
    }
    char e = p[1];
    switch (e) {
      case '"': case '/': case '\\': *d++ = e; p += 2; break;
      case 'b': *d++ = '\b'; p += 2; break;
      case 'f': *d++ = '\f'; p += 2; break;
      case 'n': *d++ = '\n'; p += 2; break;
      case 'r': *d++ = '\r'; p += 2; break;
      case 't': *d++ = '\t'; p += 2; break;
      case 'u':
        if (encoder) {
          unsigned int cp = 0;
          int k = 2;
          for (; k < 6; k++) {
            char h = p[k];
            int v = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                                     : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            if (v < 0) break;
            cp = cp * 16 + (unsigned)v;
          }
          if (k == 6) {
            char *out = d;
            // The encoder writes the character at d and reports where it ended through out; when
            // it returns false, d is not advanced.
            if (encoder(cp, d, &out)) {
              d = out;
              p += 6;
              break;
            }
          }
        }
        *d++ = *p++;  // the backslash; the u and the digits follow as they are
        break;
      default:
        *d++ = *p++;  // the backslash; the next character is read as it is
        break;
    }
  }
  // Reached when the text ends before a closing quote.
  return nullptr;
}

// Skips a comment at p ("//" or "/*"); null (with the message) when it does
// not end, or is no comment.
char *skip_comment(char *p, int line_no_end, int line_bad) {
  // A "//" comment runs to the next newline; one that reaches the end of the text without a
  // newline fails.
  if (p[1] == '/') {
    char *nl = strchr(p, '\n');
    if (!nl) {
      error(line_no_end, "endless comment", p);
      return nullptr;
    }
    return nl + 1;
  }
  if (p[1] == '*') {
    if (!p[2]) {
      error(182, "endless comment", p);
      return nullptr;
    }
    char *close = strstr(p + 2, "*/");
    if (!close) {
      error(188, "endless comment", p);
      return nullptr;
    }
    return close + 2;
  }
  error(line_bad, "unexpected chars", p);
  return nullptr;
}

enum parse_result { PARSED, ARRAY_END, FAILED };

// Parses one value at p, attaches it to parent under key, and sets end past it. Blanks and commas
// before the value are skipped, so "[1,,2]" gives two items. ARRAY_END tells the array loop that a
// "]" was read where a value could stand.
parse_result parse_value(nx_json *parent, const char *key, char *p, char **end, nx_json_unicode_encoder encoder,
                         int depth) {
  for (;;) {
    switch (*p) {
      case '\0':
        error(246, "unexpected end of text", p);
        return FAILED;
      case ' ': case '\t': case '\n': case '\r': case ',':
        p++;
        break;
      case '{': {
        // Nesting deeper than NX_JSON_MAX_DEPTH is refused before any node is made, which bounds
        // the recursion.
        if (depth >= NX_JSON_MAX_DEPTH) {
          error(345, "unexpected chars", p);
          return FAILED;
        }
        nx_json *js = create_json(NX_JSON_OBJECT, key, parent, p);
        if (!js) return FAILED;
        p++;
        for (;;) {
          while ((*p > 0 && *p <= 32) || *p == ',') p++;  // NOLINT: control characters and blanks
          if (!*p) {
            error(237, "unexpected chars", p);
            return FAILED;
          }
          if (*p == '}') {
            *end = p + 1;
            return PARSED;
          }
          if (*p == '/') {
            if (!(p = skip_comment(p, 218, 228))) return FAILED;
            continue;
          }
          if (*p != '"') {
            error(233, "unexpected chars", p);
            return FAILED;
          }
          // Member names are unescaped in place just like values, and the child node keeps a
          // pointer to the name.
          char *name = unescape_string(p + 1, &p, encoder);
          if (!name) {
            error(174, "no closing quote for string", p);
            return FAILED;
          }
          while (*p > 0 && *p < 33) p++;
          if (*p != ':') {
            error(204, "unexpected chars", p);
            return FAILED;
          }
          parse_result r = parse_value(js, name, p + 1, &p, encoder, depth + 1);
          // A "]" where a member's value should be is an error inside an object.
          if (r == ARRAY_END) {
            error(345, "unexpected chars", p);
            return FAILED;
          }
          if (r == FAILED) return FAILED;
        }
      }
      case '[': {
        if (depth >= NX_JSON_MAX_DEPTH) {
          error(345, "unexpected chars", p);
          return FAILED;
        }
        nx_json *js = create_json(NX_JSON_ARRAY, key, parent, p);
        if (!js) return FAILED;
        p++;
        for (;;) {
          // Items have no key; each call consumes either one item or the closing bracket.
          parse_result r = parse_value(js, nullptr, p, &p, encoder, depth + 1);
          if (r == FAILED) return FAILED;
          if (r == ARRAY_END) {
            *end = p;
            return PARSED;
          }
        }
      }
      // This result is meaningful only inside an array; any other caller turns it into an error.
      case ']':
        *end = p + 1;
        return ARRAY_END;
      case '"': {
        nx_json *js = create_json(NX_JSON_STRING, key, parent, p);
        if (!js) return FAILED;
        char *start = p;
        js->text_value = unescape_string(p + 1, end, encoder);
        if (!js->text_value) {
          error(174, "no closing quote for string", start);
          return FAILED;
        }
        return PARSED;
      }
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        nx_json *js = create_json(NX_JSON_INTEGER, key, parent, p);
        if (!js) return FAILED;
        char *pe;
        errno = 0;
        // Base 0 makes strtoll accept hex such as 0x1F and read a leading 0 as octal, so "010"
        // gives 8.
        js->int_value = strtoll(p, &pe, 0);  // saturates at the 64-bit limits
        if (pe == p) {
          error(286, "invalid number", p);
          return FAILED;
        }
        // A dot or an exponent right after the integer part makes the text be read again as a
        // double; for example, "1.5" gives int_value 1 and dbl_value 1.5. Every number node
        // carries both forms.
        if (*pe == '.' || *pe == 'e' || *pe == 'E') {
          js->type = NX_JSON_DOUBLE;
          js->dbl_value = strtod(p, &pe);
          if (pe == p) {
            error(293, "invalid number", p);
            return FAILED;
          }
        } else {
          js->dbl_value = (double)js->int_value;
        }
        *end = pe;
        return PARSED;
      }
      case 't':
        // Only the four letters are compared; whatever follows them is left for the caller to
        // read.
        if (strncmp(p, "true", 4) == 0) {
          nx_json *js = create_json(NX_JSON_BOOL, key, parent, p);
          if (!js) return FAILED;
          js->int_value = 1;
          *end = p + 4;
          return PARSED;
        }
        error(308, "unexpected chars", p);
        return FAILED;
      case 'f':
        if (strncmp(p, "false", 5) == 0) {
          nx_json *js = create_json(NX_JSON_BOOL, key, parent, p);
          if (!js) return FAILED;
          js->int_value = 0;
          *end = p + 5;
          return PARSED;
        }
        error(316, "unexpected chars", p);
        return FAILED;
      case 'n':
        if (strncmp(p, "null", 4) == 0) {
          if (!create_json(NX_JSON_NULL, key, parent, p)) return FAILED;
          *end = p + 4;
          return PARSED;
        }
        error(323, "unexpected chars", p);
        return FAILED;
      case '/':
        if (!(p = skip_comment(p, 330, 340))) return FAILED;
        break;
      default:
        error(345, "unexpected chars", p);
        return FAILED;
    }
  }
}

}  // namespace

// Null text gives null without setting an error. On success it returns the root, which the caller
// releases with nx_json_free; the text itself is modified.
const nx_json *nx_json_parse(char *text, nx_json_unicode_encoder encoder) {
  if (!text) return nullptr;
  nx_json root{};
  char *end;
  // Starts a fresh block chain so that this parse's first node opens a new block. The globals are
  // cleared again afterwards, and the tree is then reached only through its root.
  first_block = last_block = nullptr;
  text_len = strlen(text);
  nodes_left = nodes_budget = nx_json_node_budget(text_len);
  last_error[0] = '\0';
  parse_result r = parse_value(&root, nullptr, text, &end, encoder, 0);
  first_block = last_block = nullptr;
  if (r != PARSED || !root.child) {
    // A top-level "]" comes back as ARRAY_END and is reported here; on any failure, the nodes made
    // so far are freed through the first one.
    if (r == ARRAY_END) error(345, "unexpected chars", text);
    nx_json_free(root.child);
    return nullptr;
  }
  return root.child;
}

size_t nx_json_node_budget(size_t text_len) {
  // The budget grows linearly with the text length, plus a fixed floor, and is counted in whole
  // nodes, so even empty text gets the floor's worth.
  return (NX_JSON_NODE_BYTES_PER_TEXT_BYTE * text_len + NX_JSON_NODE_BYTES_FLOOR) / sizeof(nx_json);
}

const char *nx_json_error() { return last_error; }

// Must be given a parse's root, the first node of its first block; from there it frees every block
// in the chain.
void nx_json_free(const nx_json *js) {
  if (!js || js == &dummy) return;
  for (node_block *b = block_of(js); b;) {
    node_block *next = b->next;
    free(b);
    b = next;
  }
}

// Searches the direct children in order, so when keys repeat the first match wins; null input or
// no match gives the shared NULL node.
const nx_json *nx_json_get(const nx_json *json, const char *key) {
  if (!json || !key) return &dummy;
  for (const nx_json *c = json->child; c; c = c->next)
    if (c->key && strcmp(c->key, key) == 0) return c;
  return &dummy;
}

// Walks idx links, so its cost grows with idx; a negative or out-of-range index gives the shared
// NULL node.
const nx_json *nx_json_item(const nx_json *json, int idx) {
  if (!json || idx < 0) return &dummy;
  const nx_json *c = json->child;
  for (; c && idx > 0; idx--) c = c->next;
  return c ? c : &dummy;
}
