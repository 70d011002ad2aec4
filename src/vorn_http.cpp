/*
 * Frames and decodes HTTP/1.x responses from raw bytes. vorn_http_frame is fed the growing receive
 * buffer and decides from the status line and headers how the body is delimited. It keeps its
 * place between calls, so each byte is scanned about once, and answers -1 for bytes that cannot be
 * a response, 0 when more bytes are needed, or the response's length. vorn_http_parse runs a fresh
 * frame over finished bytes, then splits out status, headers and keep-alive, and builds the body,
 * joining chunk data. vorn_http_exchange wraps both around one request on a connection.
 */
#include "vorn_http.h"

#include <openssl/evp.h>

#include <cstring>

#include "vorn_parse.h"

namespace {

// ASCII-only case folding: both views must be the same length, and bytes outside A-Z compare as
// they are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A trailing '\r' is dropped too, so a value taken from a line ending in "\r\n" comes back without
// it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value holds token (any case).
bool has_token(std::string_view value, std::string_view token) {
  // Each comma-separated piece is trimmed before it is compared, so "gzip , Chunked" holds
  // chunked; an empty value holds nothing.
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// End of the header block (after the blank line), or 0 while it has not
// arrived. Lines may end in "\r\n" or a bare "\n".
size_t head_end(std::string_view r, size_t from = 0) {
  // A '\n' followed by '\n' or "\r\n" ends the block: for "HTTP/1.1 200 OK\r\n\r\n" the first '\n'
  // is at 16 and the result is 19, the whole text. A found end is never below 2, so 0 can mean not
  // yet.
  for (size_t at = r.find('\n', from); at != std::string_view::npos; at = r.find('\n', at + 1)) {
    size_t next = at + 1;
    if (next < r.size() && r[next] == '\n') return next + 1;
    if (next + 1 < r.size() && r[next] == '\r' && r[next + 1] == '\n') return next + 2;
  }
  return 0;
}

// Status line "HTTP/1.x NNN ..." into status and minor; false when it is
// not one.
bool status_line(std::string_view r, int &status, int &minor) {
  // Twelve bytes are the least a status line can hold ("HTTP/1.1 200"); the minor version is a
  // single digit, and a space must follow it.
  if (r.size() < 12 || r.substr(0, 7) != "HTTP/1." || r[7] < '0' || r[7] > '9' || r[8] != ' ') return false;
  minor = r[7] - '0';
  std::string_view code = r.substr(9, 3);
  if (code.find_first_not_of("0123456789") != std::string_view::npos) return false;
  status = (int)vorn_to_u64(code);
  // The digit check above leaves 000 to 999, so only a code below 100, such as 099, is refused
  // here.
  return status >= 100 && status <= 999;
}

// Value of a header in a header block (without the status line).
std::string_view find_header(std::string_view head, std::string_view name) {
  // Lines without a colon, such as the closing blank line, are passed over; the first matching
  // name wins, and a header with an empty value reads the same as a missing one.
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), name))
      return trim(line.substr(colon + 1));
  }
  return {};
}

// The header lines of a response whose head is r[0, head_len).
std::string_view header_lines(std::string_view r, size_t head_len) {
  size_t first = r.find('\n');
  return r.substr(first + 1, head_len - first - 1);
}

// A chunk-size line "<hex>[;ext]\r\n" at r[at]: the size, and the position
// after the line in *next. -1 while incomplete, -2 when malformed.
long long chunk_size(std::string_view r, size_t at, size_t *next) {
  // A size line longer than 1024 bytes without its line end is malformed rather than awaited.
  size_t nl = r.find('\n', at);
  if (nl == std::string_view::npos) return r.size() - at > 1024 ? -2 : -1;
  std::string_view line = trim(r.substr(at, nl - at));
  line = trim(line.substr(0, line.find(';')));
  // At most 15 hex digits keep n below 16^15, far from overflowing a long long; "1a;x=y\r\n" gives
  // 26, with *next just after the '\n'.
  if (line.empty() || line.size() > 15) return -2;
  long long n = 0;
  for (char c : line) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -2;
    n = n * 16 + d;
  }
  *next = nl + 1;
  return n;
}

// Length of the line ending at r[at] ("\r\n" or "\n"), 0 when it is not a
// line end there, -1 when more bytes are needed.
int line_end(std::string_view r, size_t at) {
  if (at >= r.size()) return -1;
  if (r[at] == '\n') return 1;
  if (r[at] != '\r') return 0;
  if (at + 1 >= r.size()) return -1;
  return r[at + 1] == '\n' ? 2 : 0;
}

}  // namespace

long vorn_http_frame::operator()(std::string_view r, bool eof) {
  if (kind_ == body_kind::unknown) {
    // Restarting a few bytes before the end of the last scan finds a blank line whose first '\n'
    // arrived in the previous call.
    head_len_ = head_end(r, scanned_ > 3 ? scanned_ - 3 : 0);
    scanned_ = r.size();
    if (head_len_ == 0) {
      // Before the headers end, a peer whose first twelve bytes are no status line fails now
      // instead of after VORN_HTTP_HEADER_CAP bytes.
      if (r.size() >= 12) {
        int status, minor;
        if (!status_line(r, status, minor)) return -1;
      }
      return r.size() > VORN_HTTP_HEADER_CAP || eof ? -1 : 0;
    }
    if (head_len_ > VORN_HTTP_HEADER_CAP) return -1;
    int status, minor;
    if (!status_line(r, status, minor)) return -1;
    std::string_view head = header_lines(r, head_len_);
    std::string_view length = find_header(head, "Content-Length");
    // The order matters: a 1xx, 204 or 304 has no body whatever its headers say, and chunked
    // encoding wins over a Content-Length sent with it.
    if (status < 200 || status == 204 || status == 304) {
      kind_ = body_kind::none;
    } else if (has_token(find_header(head, "Transfer-Encoding"), "chunked")) {
      kind_ = body_kind::chunked;
      chunk_at_ = head_len_;
    } else if (!length.empty()) {
      // At most 15 digits, so head_len_ plus the length cannot overflow.
      if (length.size() > 15 || length.find_first_not_of("0123456789") != std::string_view::npos) return -1;
      kind_ = body_kind::length;
      body_end_ = head_len_ + vorn_to_u64(length);
    } else {
      kind_ = body_kind::to_close;
    }
  }
  switch (kind_) {
    case body_kind::none: return (long)head_len_;
    case body_kind::length:
      if (r.size() >= body_end_) return (long)body_end_;
      return eof ? -1 : 0;
    // With neither a length nor chunks, only the peer's close marks the end, so the response is
    // everything received.
    case body_kind::to_close: return eof ? (long)r.size() : 0;
    case body_kind::chunked:
      for (;;) {
        if (in_trailers_) {
          // Trailer lines until an empty one.
          int e = line_end(r, chunk_at_);
          // An empty line ends the trailers and the response; any other trailer line is passed
          // over.
          if (e > 0) return (long)(chunk_at_ + e);
          if (e < 0) return eof ? -1 : 0;
          size_t nl = r.find('\n', chunk_at_);
          if (nl == std::string_view::npos) return eof || r.size() - chunk_at_ > VORN_HTTP_HEADER_CAP ? -1 : 0;
          chunk_at_ = nl + 1;
          continue;
        }
        size_t data = 0;
        // chunk_at_ is kept between calls, so chunks already checked are not scanned again. For
        // "5\r\nhello\r\n0\r\n\r\n" after the head, the 5-byte chunk moves chunk_at_ 10 bytes on,
        // the zero chunk starts the trailers 3 bytes later, and the empty line ends the response
        // 15 bytes after the head.
        long long n = chunk_size(r, chunk_at_, &data);
        if (n == -2) return -1;
        if (n == -1) return eof ? -1 : 0;
        if (n == 0) {
          in_trailers_ = true;
          chunk_at_ = data;
          continue;
        }
        // One chunk larger than the whole response cap fails, which also keeps data + n from
        // overflowing.
        if ((unsigned long long)n > VORN_HTTP_CAP) return -1;
        int e = line_end(r, data + (size_t)n);
        if (e < 0) return eof ? -1 : 0;
        // Chunk data must be followed straight away by a line end; any other byte there is
        // malformed.
        if (e == 0) return -1;
        chunk_at_ = data + (size_t)n + (size_t)e;
      }
    case body_kind::unknown: break;
  }
  return -1;
}

std::string_view vorn_http_response::header(std::string_view name) const { return find_header(head, name); }

vorn_http_result vorn_http_parse(std::string_view bytes, bool eof, vorn_http_response &out) {
  out = vorn_http_response{};
  vorn_http_frame frame;
  long n = frame(bytes, eof);
  if (n < 0) return vorn_http_result::bad;
  if (n == 0) return vorn_http_result::incomplete;
  std::string_view r = bytes.substr(0, (size_t)n);
  size_t head_len = head_end(r);
  // Its result is not checked: the frame has already accepted this status line.
  status_line(r, out.status, out.minor_version);
  out.status_line = r.substr(0, r.find('\n'));
  if (out.status_line.ends_with('\r')) out.status_line.remove_suffix(1);
  out.head = header_lines(r, head_len);
  std::string_view connection = out.header("Connection");
  // Only a self-delimited body lets the connection carry another response; a body read to the
  // close never does.
  bool delimited = out.status < 200 || out.status == 204 || out.status == 304 ||
                   !out.header("Content-Length").empty() || has_token(out.header("Transfer-Encoding"), "chunked");
  // HTTP/1.1 keeps the connection unless Connection holds close, and HTTP/1.0 only when it holds
  // keep-alive in any case, so an HTTP/1.0 reply with "Connection: Keep-Alive" and a
  // Content-Length stays open.
  out.keep_alive = delimited && (out.minor_version >= 1 ? !has_token(connection, "close")
                                                        : has_token(connection, "keep-alive"));
  if (!has_token(out.header("Transfer-Encoding"), "chunked")) {
    // r ends where the frame said, so for a bodiless status this is empty.
    out.body.assign(r.substr(head_len));
    return vorn_http_result::complete;
  }
  // The frame has checked every chunk; join their data.
  for (size_t at = head_len;;) {
    size_t data = 0;
    long long size = chunk_size(r, at, &data);
    // The zero-size last chunk ends the join, and trailers are dropped.
    if (size <= 0) break;
    out.body.append(r.substr(data, (size_t)size));
    at = data + (size_t)size + (size_t)line_end(r, data + (size_t)size);
  }
  return vorn_http_result::complete;
}

vorn_probe_status vorn_http_exchange(vorn_probe_conn &conn, std::string_view request, std::string &raw,
                                     vorn_http_response &resp, size_t cap) {
  resp = vorn_http_response{};
  vorn_http_frame frame;
  vorn_probe_status s = conn.request(request, raw, frame, cap);
  if (s != vorn_probe_status::ok) return s;
  // The frame has judged the response complete: a body read to the end of
  // the stream ended with the peer closing.
  if (vorn_http_parse(raw, true, resp) != vorn_http_result::complete) return vorn_probe_status::malformed;
  return vorn_probe_status::ok;
}

std::string vorn_http_basic(std::string_view user, std::string_view password) {
  // User "a" and password "b" give "a:b", encoded as "YTpi".
  std::string joined(user);
  joined += ':';
  joined += password;
  return vorn_base64(joined);
}

std::string vorn_base64(std::string_view text) {
  // EVP_EncodeBlock writes 4 bytes for each started group of 3 plus a terminating NUL, so 5 bytes
  // need 8 + 1; the count it returns excludes the NUL, which the resize drops.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(text.data()), (int)text.size());
  out.resize(n > 0 ? (size_t)n : 0);
  return out;
}

bool vorn_http_status_ok(const vorn_http_response &resp, std::string &why) {
  // Only 200 to 299 pass; any other status, 1xx and 3xx included, is a failure.
  if (resp.status >= 200 && resp.status <= 299) return true;
  why = vorn_probe_first_line(resp.status_line, {});
  return false;
}
