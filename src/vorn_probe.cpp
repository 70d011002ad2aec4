/*
 * Implements the probe toolkit's address checks, its nonblocking socket exchange and its reply
 * frames. Each check returns true, or false with a printable reason in why; quoted text passes
 * through vorn_probe_first_line, so it is cut to one printable line. vorn_probe_conn is used in
 * order: connect_tcp or connect_unix, then send, then recv_frame or recv_some. The connection
 * keeps a socket, one current deadline, the bytes received past the last complete reply, and a
 * flag for a request whose reply has not been read yet. recv_frame passes everything received so
 * far to a frame function (terminator, line, Redis, counted), which decides when the reply is
 * complete.
 */
#include "vorn_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vorn_clock.h"
#include "vorn_parse.h"
#include "vorn_text.h"

const char *vorn_probe_strerror(vorn_probe_status s) {
  switch (s) {
    case vorn_probe_status::ok: return "ok";
    case vorn_probe_status::bad_address: return "not an IPv4 address or socket path";
    case vorn_probe_status::socket: return "no socket";
    case vorn_probe_status::refused: return "connect failed";
    case vorn_probe_status::timeout: return "timed out";
    case vorn_probe_status::send: return "send failed";
    case vorn_probe_status::recv: return "receive failed";
    case vorn_probe_status::closed: return "closed before the end of the reply";
    case vorn_probe_status::too_large: return "reply too large";
    case vorn_probe_status::malformed: return "malformed reply";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

// ---------------------------------------------------------------------------
// Addresses

bool vorn_probe_container(std::string_view host, char *name, size_t cap) {
  // Both tests reject "[]", "[" and anything shorter. For "[db]x", close is 3 and name gets "db";
  // text after the first ']' is ignored.
  if (host.size() < 3 || host[0] != '[') return false;
  size_t close = host.find(']');
  if (close == std::string_view::npos || close < 2) return false;
  vorn_copy_n(name, cap, host.substr(1, close - 1));
  return true;
}

namespace {
// Process-wide and null until set; while null, every container resolves to null.
vorn_container_resolver container_resolver = nullptr;
}  // namespace

void vorn_probe_set_container_resolver(vorn_container_resolver resolve) { container_resolver = resolve; }

const char *vorn_probe_resolve(int in_docker, const char *container, const char *host) {
  if (!in_docker) return host;
  return container_resolver ? container_resolver(container) : nullptr;
}

vorn_probe_address vorn_probe_split_address(std::string_view word) {
  word = word.substr(0, word.find_first_of(" \t\r\n"));
  size_t colon = word.find(':');
  vorn_probe_address a{word.substr(0, colon), {}};
  // With no second ':', find returns npos and substr clamps to the end. So "h:/tmp/s" gives port
  // "/tmp/s", and a word with no ':' gives an empty port.
  if (colon != std::string_view::npos) a.port = word.substr(colon + 1, word.find(':', colon + 1) - colon - 1);
  return a;
}

namespace {
// "'<text>'" then what follows, with the text fit to print.
std::string quoted(std::string_view text, const char *then) {
  std::string out = "'";
  out += vorn_probe_first_line(text, {});
  out += "'";
  out += then;
  return out;
}
}  // namespace

bool vorn_probe_check_host(std::string_view host, std::string &why) {
  // A scratch buffer: only whether host has the bracket form matters here.
  char name[2];
  if (vorn_probe_container(host, name, sizeof name)) return true;
  // inet_pton needs a NUL-terminated string, so the view is copied first.
  std::string text(host);
  in_addr a;
  if (!text.empty() && inet_pton(AF_INET, text.c_str(), &a) == 1) return true;
  if (host.empty())
    why = "no address";
  else if (host.find("://") != std::string_view::npos)
    why = quoted(host, " is a URL, not an address");
  else
    why = quoted(host, " is not an IPv4 address (nor a [container] name)");
  return false;
}

bool vorn_probe_check_port(std::string_view port, std::string &why) {
  // Allowing at most five digits keeps the value small before it is range-checked. "0" and "65536"
  // both fail.
  bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
  uint64_t v = digits ? vorn_to_u64(port) : 0;
  if (digits && v >= 1 && v <= 65535) return true;
  why = port.empty() ? "no port" : "port " + quoted(port, " is not from 1 to 65535");
  return false;
}

bool vorn_probe_check_unix_path(std::string_view path, std::string &why) {
  // The path must be strictly shorter than sun_path so its terminating NUL fits, the same limit
  // that connect_unix enforces.
  if (path.starts_with("/") && path.size() < sizeof(sockaddr_un::sun_path)) return true;
  why = path.starts_with("/") ? "the socket path is too long" : quoted(path, " is not an absolute socket path");
  return false;
}

bool vorn_probe_check_not_url(std::string_view text, std::string &why) {
  size_t at = text.find("://");
  if (at == std::string_view::npos) return true;
  size_t b = at, e = at;
  while (b > 0 && !vorn_is_blank(text[b - 1])) b--;
  while (e < text.size() && !vorn_is_blank(text[e])) e++;
  why = quoted(text.substr(b, e - b), " is a URL, not an address");
  return false;
}

bool vorn_probe_check_credentials(std::string_view target, bool required, std::string &why) {
  // rfind makes the last '@' the separator, so an '@' inside the password stays part of it. Only
  // the text before that '@' is searched for ':'.
  size_t at = target.rfind('@');
  if (at == std::string_view::npos && !required) return true;
  if (at != std::string_view::npos && target.substr(0, at).find(':') != std::string_view::npos) return true;
  why = at == std::string_view::npos ? "no <user>:<password>@ before the address"
                                     : "no ':' between the user and the password";
  why += " (an empty password is \"<user>:@\")";
  return false;
}

// ---------------------------------------------------------------------------
// One connection

bool vorn_probe_conn::wait(short events) { return deadline_.wait(fd_.get(), events) > 0; }

// With a task deadline, every wait shares that one budget. Without one, each call starts a fresh
// probe wait.
vorn_deadline vorn_probe_conn::next_wait() const {
  return task_ ? *task_ : vorn_deadline::in_ms(vorn_probe_wait_ms());
}

vorn_probe_status vorn_probe_conn::finish_connect(int rc) {
  // rc 0 means an immediate connect (often so for UNIX sockets). EINPROGRESS is the usual TCP
  // answer and EAGAIN a UNIX one; any other errno fails at once.
  if (rc != 0 && errno != EINPROGRESS && errno != EAGAIN) {
    fd_.reset();
    return vorn_probe_status::refused;
  }
  if (rc != 0) {
    int events = deadline_.wait(fd_.get(), POLLOUT);
    if (events <= 0) {
      fd_.reset();
      return vorn_probe_status::timeout;
    }
    // Writable without an error or a hang-up: connected.
    if (events & (POLLERR | POLLHUP)) {
      fd_.reset();
      return vorn_probe_status::refused;
    }
  }
  // The rest of the exchange has a wait of its own (or what is left of the
  // task's).
  deadline_ = next_wait();
  return vorn_probe_status::ok;
}

vorn_probe_status vorn_probe_conn::connect(const vorn_probe_target &t) {
  if (t.unix_path && t.unix_path[0]) return connect_unix(t.unix_path);
  return connect_tcp(t.ipv4, t.port);
}

vorn_probe_status vorn_probe_conn::connect_tcp(const char *ipv4, int port) {
  // Closes any earlier socket and drops its leftover bytes, so an old peer's data cannot start the
  // next reply.
  fd_.reset();
  pending_.clear();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  // The port range is checked here, before the socket is made, so a truncated htons value is never
  // used.
  if (!ipv4 || inet_pton(AF_INET, ipv4, &a.sin_addr) != 1 || port <= 0 || port > 65535)
    return vorn_probe_status::bad_address;
  fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd_) return vorn_probe_status::socket;
  // This deadline bounds only the connect; finish_connect replaces it once connected.
  deadline_ = next_wait();
  return finish_connect(::connect(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a));
}

vorn_probe_status vorn_probe_conn::connect_unix(const char *path) {
  fd_.reset();
  pending_.clear();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (!path || !path[0] || strlen(path) >= sizeof a.sun_path) return vorn_probe_status::bad_address;
  vorn_copy(a.sun_path, path);
  fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_) return vorn_probe_status::socket;
  deadline_ = next_wait();
  return finish_connect(::connect(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a));
}

vorn_probe_status vorn_probe_conn::send(std::string_view data) {
  if (!fd_) return vorn_probe_status::send;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a signal. A return of 0
    // falls through to the send status.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix((size_t)n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait(POLLOUT)) return vorn_probe_status::timeout;
      continue;
    }
    return vorn_probe_status::send;
  }
  // Tells recv_frame to wait before its first read of the reply.
  sent_ = true;
  return vorn_probe_status::ok;
}

int vorn_probe_conn::read_once(std::string &out, vorn_probe_status &err) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd_.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, (size_t)n);
      return 1;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    // A reset by the peer is reported as closed, other errors as recv.
    err = errno == ECONNRESET ? vorn_probe_status::closed : vorn_probe_status::recv;
    return -2;
  }
}

vorn_probe_status vorn_probe_conn::recv_frame(std::string &out, size_t cap, void *ctx, vorn_frame_fn frame) {
  // The leftover bytes become the start of out; whatever out held before is discarded.
  out.swap(pending_);
  pending_.clear();
  if (!fd_) return vorn_probe_status::recv;
  bool eof = false;
  vorn_probe_status err = vorn_probe_status::recv;
  for (;;) {
    // The frame is called only once there are bytes or the peer has closed, so an empty first
    // round goes straight to reading.
    if (!out.empty() || eof) {
      long n = frame(ctx, out, eof);
      if (n > 0) {
        // Bytes past the reply are kept: if out holds 10 bytes and the frame returns 6, out keeps
        // 6 and pending_ keeps 4.
        if ((size_t)n < out.size()) pending_.assign(out, (size_t)n, std::string::npos);
        out.resize((size_t)n);
        return vorn_probe_status::ok;
      }
      // An impossible frame counts as closed once the peer has gone, otherwise as malformed.
      if (n < 0) return eof ? vorn_probe_status::closed : vorn_probe_status::malformed;
      if (eof) return vorn_probe_status::closed;
    }
    // Tested only when no complete reply was found, so a complete reply returns before this cap
    // applies.
    if (out.size() > cap) return vorn_probe_status::too_large;
    // Right after a request its answer is seldom there yet: wait first.
    // Otherwise read first, and wait only when nothing is there yet.
    if (sent_ && out.empty()) {
      sent_ = false;
      if (!wait(POLLIN)) return vorn_probe_status::timeout;
    }
    int r = read_once(out, err);
    if (r == 0) eof = true;
    if (r == -2) return err;
    // Nothing has arrived yet: wait for input, then loop to read again. An EOF from read_once goes
    // back through the frame with eof set.
    if (r == -1 && !wait(POLLIN)) return vorn_probe_status::timeout;
  }
}

vorn_probe_status vorn_probe_conn::recv_some(std::string &out, size_t cap) {
  // Appends rather than replaces, since the caller decodes a running stream.
  out += pending_;
  pending_.clear();
  if (!fd_) return vorn_probe_status::recv;
  vorn_probe_status err = vorn_probe_status::recv;
  for (;;) {
    if (out.size() > cap) return vorn_probe_status::too_large;
    int r = read_once(out, err);
    if (r == 0) return vorn_probe_status::closed;
    // Returns ok as soon as the socket is drained, without waiting for more.
    if (r == -1) return vorn_probe_status::ok;
    if (r == -2) return err;
  }
}

std::string vorn_probe_first_line(std::string_view reply, std::string_view secret) {
  std::string line(reply.substr(0, reply.find_first_of("\r\n")));
  if (!secret.empty())
    for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 3))
      line.replace(at, secret.size(), "***");
  return vorn_printable(line);
}

// ---------------------------------------------------------------------------
// Frames

long vorn_frame_terminator::operator()(std::string_view r, bool eof) {
  // Start where the terminator could begin in what is new.
  size_t from = scanned >= terminator.size() ? scanned - terminator.size() + 1 : 0;
  // For "END\r\n" (5 bytes) after 8 scanned bytes, the search starts at 4, so a terminator split
  // across two reads is still found.
  size_t at = r.find(terminator, from);
  // scanned lives in the frame object, so it counts from the object's first call.
  scanned = r.size();
  if (at != std::string_view::npos) return (long)(at + terminator.size());
  return eof ? -1 : 0;
}

long vorn_frame_line::operator()(std::string_view r, bool eof) const {
  size_t at = r.find("\r\n");
  if (at != std::string_view::npos) return (long)(at + 2);
  return eof ? -1 : 0;
}

namespace {

// The length announced on a first line "<prefix><digits>\r\n": the line's
// length in *line_len and the number, or -1 while the line is incomplete, -2
// when it is not a number.
long long counted_line(std::string_view r, size_t prefix, size_t *line_len) {
  size_t at = r.find("\r\n");
  // More than 64 bytes with no line end cannot be a length line.
  if (at == std::string_view::npos) return r.size() > 64 ? -2 : -1;
  *line_len = at + 2;
  std::string_view digits = r.substr(prefix, at - prefix);
  if (digits == "-1") return 0;  // Redis's null bulk string: no body
  bool ok = false;
  uint64_t n = vorn_to_u64(digits, &ok);
  // At most 18 digits keeps the value below 10^18, so it fits in a long long.
  if (!ok || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos) return -2;
  return (long long)n;
}

long counted_reply(std::string_view r, bool eof, size_t prefix) {
  size_t line = 0;
  long long n = counted_line(r, prefix, &line);
  if (n == -2) return -1;
  if (n == -1) return eof ? -1 : 0;
  // A null bulk "$-1\r\n" is complete after its header line alone.
  if (r.substr(prefix, 2) == "-1") return (long)line;
  // For "$5\r\nhello\r\n": line is 4 and n is 5, so whole is 11.
  unsigned long long whole = line + (unsigned long long)n + 2;
  if (whole > (1ull << 40)) return -1;
  // The body must end with "\r\n"; any other two bytes make the reply malformed.
  if (r.size() >= whole) return r.substr(whole - 2, 2) == "\r\n" ? (long)whole : -1;
  return eof ? -1 : 0;
}

}  // namespace

long vorn_frame_redis::operator()(std::string_view r, bool eof) const {
  if (r.empty()) return eof ? -1 : 0;
  if (r[0] == '$') return counted_reply(r, eof, 1);
  // Any other leading byte, such as an array's '*', is rejected.
  if (r[0] != '+' && r[0] != '-' && r[0] != ':') return -1;
  return vorn_frame_line{}(r, eof);
}

long vorn_frame_counted::operator()(std::string_view r, bool eof) const {
  size_t at = r.find("\r\n");
  // A first line longer than 256 bytes without a line end is malformed.
  if (at == std::string_view::npos) return eof || r.size() > 256 ? -1 : 0;
  size_t blank = r.substr(0, at).find(' ');
  if (blank == std::string_view::npos) return (long)(at + 2);  // a reply of one word
  return counted_reply(r, eof, blank + 1);
}
