#pragma once
// The HTTP/1.x response reader every HTTP probe uses: status line, headers,
// then the body by Content-Length, by chunked transfer encoding, or to the
// end of the stream. The frame decides when a response is complete from the
// bytes received so far (resuming where it stopped); the pure parser turns
// the bytes of a complete response into status, headers and body.

#include <cstddef>
#include <string>
#include <string_view>

#include "vorn_probe.h"

// Largest response an HTTP probe accepts, headers and body together.
constexpr size_t VORN_HTTP_CAP = 4u << 20;
// Largest header block; a peer whose headers never end fails there.
constexpr size_t VORN_HTTP_HEADER_CAP = 64u << 10;

// Frame of one response on a connection (see vorn_probe_conn::recv). Keeps
// its place between calls, so a trickled response is scanned once.
class vorn_http_frame {
 public:
  long operator()(std::string_view r, bool eof);

 private:
  enum class body_kind { unknown, none, length, chunked, to_close };
  body_kind kind_ = body_kind::unknown;
  size_t scanned_ = 0;        // bytes searched for the end of the headers
  size_t head_len_ = 0;       // status line and headers, with the blank line
  size_t body_end_ = 0;       // length-delimited: where the response ends
  size_t chunk_at_ = 0;       // chunked: where the next chunk-size line starts
  bool in_trailers_ = false;  // chunked: after the last chunk
};

struct vorn_http_response {
  int status = 0;         // e.g. 200; 0 before a response was read
  int minor_version = 0;  // HTTP/1.<minor>
  std::string_view status_line;  // "HTTP/1.1 200 OK", without its line end
  std::string_view head;  // the header lines, without the status line
  std::string body;       // decoded body
  bool keep_alive = false;  // the connection may carry another request

  // Value of the first header with this name (any case), blanks trimmed;
  // empty when there is none.
  std::string_view header(std::string_view name) const;
};

enum class vorn_http_result { complete, incomplete, bad };

// Parses the response at the start of bytes; eof tells whether the peer has
// closed after them. Views in out point into bytes.
vorn_http_result vorn_http_parse(std::string_view bytes, bool eof, vorn_http_response &out);

// Sends request on conn and reads one whole response into resp (raw holds
// its bytes; resp's views point into raw). Fails beyond cap bytes; a
// response that is not HTTP is malformed.
vorn_probe_status vorn_http_exchange(vorn_probe_conn &conn, std::string_view request, std::string &raw,
                                     vorn_http_response &resp, size_t cap = VORN_HTTP_CAP);

// The HTTP probes' one status policy: a response whose status is not 2xx is
// a failed poll, never figures (a 401 or 404 page holds none). False then,
// with the status line in why ("HTTP/1.1 401 Unauthorized"), fit to print.
bool vorn_http_status_ok(const vorn_http_response &resp, std::string &why);

// Base64 (RFC 4648, '=' padding, one line, no line break) of text, as HTTP
// Basic credentials carry "user:password".
std::string vorn_base64(std::string_view text);
// The value of an HTTP Basic Authorization header for user and password.
std::string vorn_http_basic(std::string_view user, std::string_view password);
