#pragma once
// Bounded text copies into fixed-size fields: the copy is cut to the field's
// capacity, on a character boundary, and always terminated.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

inline void vorn_copy_n(char *dst, size_t cap, std::string_view src) {
  if (cap == 0) return;
  size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  // A cut never splits a UTF-8 character: when the first byte left out
  // continues a character, that character is left out whole.
  if (n < src.size()) {
    size_t k = n;
    while (k > 0 && n - k < 3 && ((unsigned char)src[k] & 0xC0) == 0x80) k--;
    if (k < n && ((unsigned char)src[k] & 0xC0) == 0xC0) n = k;
  }
  // An empty view may hold no pointer at all, which memcpy must never see.
  if (n) memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

template <size_t N>
inline void vorn_copy(char (&dst)[N], std::string_view src) {
  vorn_copy_n(dst, N, src);
}

template <size_t N>
inline void vorn_copy(unsigned char (&dst)[N], std::string_view src) {
  vorn_copy_n(reinterpret_cast<char *>(dst), N, src);
}

// Length of a text held in a fixed field, never reading past the field.
template <size_t N>
inline size_t vorn_field_len(const char (&field)[N]) {
  return strnlen(field, N);
}

// The first line of a text, fit to print in a message: at most cap bytes,
// every byte that is not printable ASCII shown as '?'.
inline std::string vorn_printable(std::string_view text, size_t cap = 120) {
  std::string line(text.substr(0, text.find_first_of("\r\n")));
  if (line.size() > cap) line.resize(cap);
  for (char &ch : line)
    if ((unsigned char)ch < 0x20 || (unsigned char)ch >= 0x7f) ch = '?';
  return line;
}
