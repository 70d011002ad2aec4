#pragma once
// The probe toolkit: every service probe talks to its peer through this.
//
// A peer may be down, silent, slow, hostile or huge. One exchange is: resolve
// the address (a "[container]" name through the container table), connect
// with a bounded wait, send the whole request, read the whole reply until its
// frame is complete or the peer closes, within one deadline and a size cap.
// Every wait is also cut to the probe's fair share of the update phase, so a
// silent peer can never hold a cycle past its interval nor starve the probes
// after it.
//
// The toolkit never prints: it returns a status and the caller words it, so
// it can never print a password.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_clock.h"
#include "vorn_file.h"
#include "vorn_phase.h"

// Largest reply a text-protocol probe accepts.
constexpr size_t VORN_PROBE_REPLY_CAP = 1u << 20;

enum class vorn_probe_status {
  ok,
  bad_address,  // not dotted IPv4 text, or a UNIX path too long
  socket,       // no socket could be made
  refused,      // connect failed (refused, unreachable, no such path)
  timeout,      // the deadline passed
  send,         // the peer went away while sending
  recv,         // a read failed
  closed,       // the peer closed before the reply was complete
  too_large,    // the reply passed its size cap
  malformed,    // the reply's frame cannot be what the protocol sends
};

const char *vorn_probe_strerror(vorn_probe_status s);

// ---------------------------------------------------------------------------
// Addresses

// Where a probe connects: a UNIX stream socket path when unix_path is set,
// else dotted IPv4 text and a TCP port.
struct vorn_probe_target {
  const char *unix_path = nullptr;
  const char *ipv4 = nullptr;
  int port = 0;
};

// Whether a configured host has the form "[name]" with at least one
// character between the brackets; the name (up to the first ']') is copied
// into name (cap bytes) then.
bool vorn_probe_container(std::string_view host, char *name, size_t cap);

// The address to use for a host that may name a container: host itself when
// in_docker is 0, else the container's IPv4 text from the container table.
// Null when the container has no address (the caller says "Cannot resolve IP
// for container '<name>'").
const char *vorn_probe_resolve(int in_docker, const char *container, const char *host);
// Who answers for "[name]" hosts: the container table, once it is set up
// (null: no container has an address).
using vorn_container_resolver = const char *(*)(const char *name);
void vorn_probe_set_container_resolver(vorn_container_resolver resolve);

// An address word "<host>:<port>" (or "<host>:<socket path>") cut at its
// colons: the text before the first ':' and the text after it up to the
// next ':' or blank.
struct vorn_probe_address {
  std::string_view host, port;
};
vorn_probe_address vorn_probe_split_address(std::string_view word);

// Checks of a service line's address, for the kinds' configuration checks:
// true when the probe can use it, else false with what is wrong in why.
// A host is dotted IPv4 text or "[container]"; a port is 1 to 65535; a UNIX
// socket path is absolute and fits a socket address.
bool vorn_probe_check_host(std::string_view host, std::string &why);
bool vorn_probe_check_port(std::string_view port, std::string &why);
bool vorn_probe_check_unix_path(std::string_view path, std::string &why);
// False when text holds a URL ("http://127.0.0.1/status") where the form
// wants an address, with the word that holds it in why.
bool vorn_probe_check_not_url(std::string_view text, std::string &why);
// Checks the credentials before the address of target ("<user>:<password>@
// <host>..."): they must be there when required, and hold a ':'.
bool vorn_probe_check_credentials(std::string_view target, bool required, std::string &why);

// ---------------------------------------------------------------------------
// One connection and its exchanges

// Decides whether a reply is complete. Called with everything received so
// far; eof is true once the peer has closed. Returns the length of the
// complete reply (> 0), 0 when more bytes are needed, or -1 when the bytes
// cannot be a valid reply (or the peer closed before the end of one).
using vorn_frame_fn = long (*)(void *ctx, std::string_view received, bool eof);

class vorn_probe_conn {
 public:
  // Connects within the probe's wait; the rest of the exchange gets a fresh
  // wait of its own once connected.
  vorn_probe_conn() = default;
  // Every wait of this connection, the connect and every exchange, ends by
  // the task's deadline: one budget for the whole task.
  explicit vorn_probe_conn(const vorn_deadline &task) : task_(task) {}

  vorn_probe_status connect(const vorn_probe_target &t);
  vorn_probe_status connect_tcp(const char *ipv4, int port);
  vorn_probe_status connect_unix(const char *path);

  // Sends all of data (partial writes looped, never SIGPIPE).
  vorn_probe_status send(std::string_view data);

  // Reads into out (replaced) until frame says the reply is complete; out
  // then holds exactly that reply (bytes after it are kept for the next
  // read on this connection). Fails beyond cap bytes.
  template <typename Frame>
  vorn_probe_status recv(std::string &out, Frame &frame, size_t cap = VORN_PROBE_REPLY_CAP) {
    return recv_frame(out, cap, &frame, [](void *ctx, std::string_view r, bool eof) -> long {
      return (*static_cast<Frame *>(ctx))(r, eof);
    });
  }
  vorn_probe_status recv_frame(std::string &out, size_t cap, void *ctx, vorn_frame_fn frame);

  // Reads what has arrived, without waiting, onto the end of out (a stream
  // that the caller decodes as it comes): ok when nothing more is there
  // yet, closed once the peer has closed, too_large once out holds more than
  // cap bytes.
  vorn_probe_status recv_some(std::string &out, size_t cap);

  // send, then recv.
  template <typename Frame>
  vorn_probe_status request(std::string_view req, std::string &out, Frame &frame,
                            size_t cap = VORN_PROBE_REPLY_CAP) {
    vorn_probe_status s = send(req);
    return s == vorn_probe_status::ok ? recv(out, frame, cap) : s;
  }

  bool is_open() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  // Milliseconds of the exchange's wait still left.
  long long left_ms() const { return deadline_.left_ms(); }

 private:
  // Waits for events on the socket until the deadline; false on time-out.
  bool wait(short events);
  // The wait from now on: the task's deadline, or the probe's wait.
  vorn_deadline next_wait() const;
  vorn_probe_status finish_connect(int rc);
  // One read onto out: > 0 bytes came, 0 the peer closed, -1 nothing there
  // yet, -2 an error (its status in err).
  int read_once(std::string &out, vorn_probe_status &err);

  vorn_fd fd_;
  vorn_deadline deadline_;
  std::optional<vorn_deadline> task_;
  std::string pending_;  // bytes received after the last complete reply
  bool sent_ = false;    // a request went out and nothing of its reply was read yet
};

// A reply buffer kept between polls keeps its memory; one that a large reply
// grew gives it back.
inline void vorn_probe_shrink(std::string &buf) {
  if (buf.capacity() > (64u << 10)) std::string().swap(buf);
}

// The first line of a peer's reply, fit to print: at most 120 bytes, line
// end dropped, and every occurrence of secret (when not empty) shown as
// "***", so a peer that echoes a password cannot make the agent print it.
std::string vorn_probe_first_line(std::string_view reply, std::string_view secret);

// ---------------------------------------------------------------------------
// Frames of the text protocols

// A reply that ends when the peer closes.
struct vorn_frame_to_close {
  long operator()(std::string_view r, bool eof) const { return eof ? (long)r.size() : 0; }
};

// A reply that ends with a terminator text, e.g. "END\r\n"; the peer closing
// before it is a reply cut short.
struct vorn_frame_terminator {
  std::string_view terminator;
  long operator()(std::string_view r, bool eof);
  size_t scanned = 0;
};

// One line ending in "\r\n" (a status reply such as "+OK").
struct vorn_frame_line {
  long operator()(std::string_view r, bool eof) const;
};

// A Redis reply: a bulk string "$<n>\r\n" + n bytes + "\r\n", or a one-line
// reply ("+OK", "-ERR ...", ":5"); anything else is malformed.
struct vorn_frame_redis {
  long operator()(std::string_view r, bool eof) const;
};

// A reply whose first line is "<word> <bytes>\r\n" followed by that many bytes
// and "\r\n" (beanstalkd's "OK <bytes>"); any other first line is a reply of
// its own.
struct vorn_frame_counted {
  long operator()(std::string_view r, bool eof) const;
};
