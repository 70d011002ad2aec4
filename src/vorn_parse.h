#pragma once
// Text helpers shared by the parsers: blank-separated words, leading
// decimal numbers, line walks.

#include <cstdint>
#include <string>
#include <string_view>

inline bool vorn_is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next blank-delimited word of rest; rest moves past it.
inline std::string_view vorn_next_word(std::string_view &rest) {
  size_t b = 0;
  while (b < rest.size() && vorn_is_blank(rest[b])) b++;
  size_t e = b;
  while (e < rest.size() && !vorn_is_blank(rest[e])) e++;
  std::string_view w = rest.substr(b, e - b);
  rest.remove_prefix(e);
  return w;
}

// Leading decimal digits of w as an unsigned number, held at 2^64 - 1 when
// they write a larger one; ok is false when w does not start with a digit.
inline uint64_t vorn_to_u64(std::string_view w, bool *ok = nullptr) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < w.size() && w[i] >= '0' && w[i] <= '9'; i++) {
    uint64_t digit = (uint64_t)(w[i] - '0');
    v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
  }
  if (ok) *ok = i > 0;
  return v;
}

// Calls f(line) for each line of text (without its line feed) while f
// returns true.
template <typename F>
inline void vorn_for_lines(std::string_view text, F f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!f(line)) return;
  }
}

// The words of a web status line "<id> [<user>:<password>@]<host>:<port>..."
// whose separators (':', '@' and those in more) may also be written as
// blanks: each of them in text is made a blank; "<user>:" right before
// another separator is an empty password. Views into text; rest is what
// follows the credentials (the host, the port, ...).
struct vorn_line_words {
  std::string_view id, user, pass, rest;
};
inline vorn_line_words vorn_line_words_of(std::string &text, std::string_view more = {}) {
  bool at = false, empty_pass = false;
  char before = '\0';
  for (char &c : text) {
    bool sep = c == ':' || c == '@' || more.find(c) != std::string_view::npos;
    if (c == '@') at = true;
    if (sep && c != ':' && before == ':') empty_pass = true;
    before = c;
    if (sep) c = ' ';
  }
  vorn_line_words w;
  w.rest = text;
  w.id = vorn_next_word(w.rest);
  if (at) {
    w.user = vorn_next_word(w.rest);
    if (!empty_pass) w.pass = vorn_next_word(w.rest);
  }
  return w;
}

// A user or group id: a whole number from 0 to INT32_MAX, digits only.
inline bool vorn_parse_id(std::string_view text, int32_t *id) {
  bool ok = false;
  uint64_t v = vorn_to_u64(text, &ok);
  // Digits only, no sign, and at most ten of them so the sum cannot wrap.
  if (!ok || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (v > (uint64_t)INT32_MAX) return false;
  *id = (int32_t)v;
  return true;
}
