/*
 * Provides the collector's network side: parsing host:port, binding the UDP socket and the TCP
 * listener, a batched UDP receive loop, and a single-threaded stream server with two services on
 * it. The first service takes raw reports over TCP, and the second answers HTTP requests for
 * /metrics and the status page. stream_server::run owns its connections. Each one reads until
 * framing_ says complete or too large, or until its deadline passes, hands its bytes once to
 * serve_, writes back whatever serve_ returns, and closes. Both loops poll stop_fd and return once
 * it reports any event.
 */
#include "collector_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace vorn_collector {

// Only the last colon splits the text. The host must be a dotted IPv4 literal, since there is no
// name lookup. Port 0 is accepted.
bool parse_host_port(std::string_view text, sockaddr_in &out) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  unsigned p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons((uint16_t)p);
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

namespace {

// This reads errno, so it must be called right after the failing call, before anything else can
// change errno.
std::string with_errno(const char *what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace

unique_fd bind_udp(const sockaddr_in &addr, bool shared, std::string &error) {
  unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // The comma expression stores the message and returns an empty descriptor. The same pattern is
  // used for each failure below.
  if (!fd) return error = with_errno("socket"), unique_fd();
  int one = 1;
  // SO_REUSEPORT lets several receiver threads each bind their own socket to the same port.
  if (shared && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return error = with_errno("SO_REUSEPORT"), unique_fd();
  // A deep queue rides out bursts; as root past the system's rmem_max.
  int bytes = 16 << 20;
  // SO_RCVBUFFORCE needs privilege. Without it, SO_RCVBUF is capped by the system limit, and its
  // result is ignored.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  // Each datagram then says how many the kernel dropped on this socket.
  setsockopt(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  // Binding comes after the options are set, so the enlarged queue is in place before any datagram
  // arrives.
  if (bind(fd.get(), (const sockaddr *)&addr, sizeof addr) != 0) return error = with_errno("bind udp"), unique_fd();
  return fd;
}

unique_fd listen_tcp(const sockaddr_in &addr, std::string &error) {
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return error = with_errno("socket"), unique_fd();
  int one = 1;
  // SO_REUSEADDR lets a restarted collector bind while old connections linger. Its failure is
  // ignored.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), (const sockaddr *)&addr, sizeof addr) != 0) return error = with_errno("bind tcp"), unique_fd();
  // The backlog of 1024 is passed as given. The kernel may lower it to its own limit.
  if (listen(fd.get(), 1024) != 0) return error = with_errno("listen"), unique_fd();
  return fd;
}

// ---------------------------------------------------------------------------
// Datagrams

void udp_receive_loop(int fd, int stop_fd, collector &c) {
  // The batch uses 32 slots of 64 KiB each, which is 2 MiB of buffer per receiver thread,
  // allocated once.
  constexpr int batch = 32;
  constexpr size_t slot = 65536;  // any datagram fits: none is cut short
  std::unique_ptr<uint8_t[]> bufs(new uint8_t[batch * slot]);
  mmsghdr msgs[batch];
  iovec iov[batch];
  sockaddr_in from[batch];
  union control {
    cmsghdr align;
    // Each control buffer is sized for exactly one uint32_t message, the SO_RXQ_OVFL drop counter.
    char bytes[CMSG_SPACE(sizeof(uint32_t))];
  } ctrl[batch];
  // The kernel's drop counter is cumulative for the socket. Keeping the last value seen lets only
  // the difference be added, and unsigned subtraction stays correct across a wrap.
  uint32_t drops_seen = 0;
  // The guard is local to this thread, which is what lets flood_guard go without a lock.
  flood_guard guard;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // The one-second timeout bounds how long the loop waits before checking again.
    int r = poll(p, 2, 1000);
    if (r < 0 && errno != EINTR) return;
    // Any event on stop_fd ends the loop, including an error or hang-up.
    if (p[1].revents) return;
    // A timeout, an EINTR, or an event other than readable data goes back to poll.
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    // Drain what is queued, a bounded number of batches before looking at
    // the stop descriptor again.
    for (int round = 0; round < 256; round++) {
      // The headers are rebuilt every round because recvmmsg overwrites msg_namelen,
      // msg_controllen, msg_flags and msg_len.
      for (int i = 0; i < batch; i++) {
        iov[i] = {bufs.get() + i * slot, slot};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctrl[i].bytes;
        msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i].bytes;
        msgs[i].msg_len = 0;
      }
      // An n of zero or less means the queue is empty or a read error occurred. Either way,
      // control returns to poll.
      int n = recvmmsg(fd, msgs, batch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; i++) {
        const msghdr &h = msgs[i].msg_hdr;
        for (cmsghdr *cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(const_cast<msghdr *>(&h), cm)) {
          if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_RXQ_OVFL) {
            uint32_t drops;
            memcpy(&drops, CMSG_DATA(cm), sizeof drops);
            // Only growth is added. The first datagram on a fresh socket compares against 0.
            if (drops != drops_seen) c.counters().udp_overflow.fetch_add(drops - drops_seen, std::memory_order_relaxed);
            drops_seen = drops;
          }
        }
        // Without MSG_TRUNC in the call's flags, msg_len is the number of bytes copied into the
        // slot, so seen is at most 65536.
        if (h.msg_flags & MSG_TRUNC)
          c.handle_too_large(from[i], "udp", msgs[i].msg_len);
        else
          c.handle_packet(bufs.get() + i * slot, msgs[i].msg_len, from[i], "udp", &guard);
      }
      // A short batch means the queue is drained, so the loop goes back to poll without another
      // empty recvmmsg.
      if (n < batch) break;
    }
  }
}

// ---------------------------------------------------------------------------
// Streams

namespace {

using steady = std::chrono::steady_clock;

// in collects the request. After serve_ runs, writing switches the connection to sending out from
// offset sent. done marks it for removal at the end of this pass.
struct connection {
  unique_fd fd;
  sockaddr_in from;
  steady::time_point deadline;
  std::string in;
  std::string out;
  size_t sent = 0;
  bool writing = false;
  bool done = false;
};

}  // namespace

void stream_server::run(int stop_fd) {
  std::vector<std::unique_ptr<connection>> conns;
  std::unordered_map<uint32_t, size_t> per_source;
  std::vector<pollfd> fds;
  char chunk[16384];

  // This decrements the source's connection count and erases it at zero, so per_source holds only
  // sources with live connections.
  auto finish = [&](connection &c) {
    c.done = true;
    auto at = per_source.find(c.from.sin_addr.s_addr);
    if (at != per_source.end() && --at->second == 0) per_source.erase(at);
  };
  // serve_ runs once per connection, and the request buffer is released. An empty reply, as from
  // the report service, closes the connection at once.
  auto serve = [&](connection &c, frame_state f) {
    c.out = serve_(c.in, c.from, f);
    c.in.clear();
    c.in.shrink_to_fit();
    if (c.out.empty()) return finish(c);
    c.writing = true;
  };

  for (;;) {
    auto now = steady::now();
    // The poll timeout is the nearest deadline plus 1 ms, capped at 1000 ms. A deadline 250.4 ms
    // away casts to 250 and becomes 251, so poll wakes just after it passes. A past deadline
    // clamps to 0.
    int timeout = 1000;
    for (const auto &c : conns) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c->deadline - now).count() + 1;
      timeout = (int)std::clamp<long long>(left, 0, timeout);
    }
    fds.clear();
    fds.push_back({stop_fd, POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    // fds[i + 2] belongs to conns[i]. conns is neither erased from nor added to until both loops
    // below are done, so the indices stay aligned.
    for (const auto &c : conns) fds.push_back({c->fd.get(), (short)(c->writing ? POLLOUT : POLLIN), 0});
    int r = poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) return;
    if (fds[0].revents) return;

    // On a timeout (r of 0), no descriptor has events, so the scan is skipped.
    for (size_t i = 0; r > 0 && i < conns.size(); i++) {
      connection &c = *conns[i];
      short ev = fds[i + 2].revents;
      if (!ev) continue;
      if (c.writing) {
        // MSG_NOSIGNAL keeps a peer that has gone away from raising SIGPIPE.
        ssize_t n = send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) c.sent += (size_t)n;
        // The connection finishes on a hard error or once every byte is sent. EAGAIN waits for the
        // next POLLOUT.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || c.sent == c.out.size()) finish(c);
        continue;
      }
      ssize_t n = recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      // A spurious wakeup or an interrupted read is left for the next poll.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) {
        finish(c);
        continue;
      }
      // A zero-length read means the peer closed its sending side.
      bool eof = n == 0;
      // The check runs before appending, so in never exceeds max_request. The too-large request is
      // served with the bytes kept so far, without this chunk.
      if (c.in.size() + (size_t)n > limits_.max_request) {
        serve(c, frame_state::too_large);
        continue;
      }
      c.in.append(chunk, (size_t)n);
      // framing_ sees the whole buffer each time. If it is still incomplete at EOF, the connection
      // closes unserved.
      frame_state f = framing_(c.in, eof);
      if (f != frame_state::more) serve(c, f);
      else if (eof) finish(c);
    }

    // A connection past its deadline is served what it sent (a report cut
    // short is counted as such), then closed.
    now = steady::now();
    for (auto &cp : conns) {
      connection &c = *cp;
      if (c.done || now < c.deadline) continue;
      // Only reading connections are considered. A connection already writing is closed, even
      // mid-send. With EOF forced true, report framing treats any bytes as complete, so a partial
      // report still reaches the collector. serve_'s reply is discarded.
      if (!c.writing && !c.in.empty() && framing_(c.in, true) == frame_state::complete) {
        serve_(c.in, c.from, frame_state::complete);
      }
      finish(c);
    }
    // Removal waits until here so that fds stayed aligned with conns through both loops.
    std::erase_if(conns, [](const std::unique_ptr<connection> &c) { return c->done; });

    // New connections: past a cap they are closed at once, so a crowd of
    // slow clients never fills the backlog for the others.
    if (fds[1].revents & POLLIN) {
      // At most 256 connections are accepted per wake, so a burst cannot starve the existing
      // connections.
      for (int k = 0; k < 256; k++) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        unique_fd fd(accept4(listener_, (sockaddr *)&from, &fl, SOCK_CLOEXEC | SOCK_NONBLOCK));
        // An empty queue (EAGAIN) or an accept error ends the burst.
        if (!fd) break;
        // operator[] creates a zero count for a new source. It is erased again if the connection
        // is refused, so refused sources leave nothing behind.
        size_t &mine = per_source[from.sin_addr.s_addr];
        // A refused descriptor closes when fd goes out of scope at continue.
        if (conns.size() >= limits_.max_connections || mine >= limits_.max_per_source) {
          if (mine == 0) per_source.erase(from.sin_addr.s_addr);
          if (refused_) refused_->fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        mine++;
        auto c = std::make_unique<connection>();
        c->fd = std::move(fd);
        c->from = from;
        // The deadline counts from accept and covers both reading and writing.
        c->deadline = steady::now() + std::chrono::milliseconds(limits_.deadline_ms);
        conns.push_back(std::move(c));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Reports over TCP

stream_server::framing_fn report_framing() {
  // A report is complete only at EOF: the sender ends it by closing its side of the connection.
  return [](std::string_view, bool eof) { return eof ? frame_state::complete : frame_state::more; };
}

stream_server::serve_fn report_service(collector &c) {
  // c is captured by reference, so the collector must outlive every server running this service.
  return [&c](const std::string &in, const sockaddr_in &from, frame_state f) {
    if (f == frame_state::too_large)
      c.handle_too_large(from, "tcp", in.size());
    else if (!in.empty())
      c.handle_packet((const uint8_t *)in.data(), in.size(), from, "tcp");
    // The empty reply makes the server close the connection without writing anything.
    return std::string();
  };
}

// ---------------------------------------------------------------------------
// HTTP

bool gzip(std::string_view body, std::string &out) {
  z_stream z{};
  // Level 1 favors speed. A windowBits of 15 + 16 selects the gzip wrapper instead of zlib's.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // The output is sized from deflateBound so that a single Z_FINISH call can finish. If it cannot,
  // deflate returns something other than Z_STREAM_END and this returns false.
  out.resize(deflateBound(&z, body.size()) + 32);
  z.next_in = (Bytef *)body.data();
  z.avail_in = (uInt)body.size();
  z.next_out = (Bytef *)out.data();
  z.avail_out = (uInt)out.size();
  int r = deflate(&z, Z_FINISH);
  // The output is trimmed to the bytes actually written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return r == Z_STREAM_END;
}

stream_server::framing_fn http_framing() {
  return [](std::string_view in, bool) {
    // A request is complete at the blank line that ends its headers, and any body is ignored. If
    // EOF comes before that line, framing says more, so the connection closes unanswered.
    return in.find("\r\n\r\n") != std::string_view::npos ? frame_state::complete : frame_state::more;
  };
}

namespace {

std::string response(int status, const char *reason, std::string_view type, std::string_view body,
                     bool gzipped, bool head_only) {
  // Content-Length gives the body's size even for HEAD, where the body is left out.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (gzipped) out += "Content-Encoding: gzip\r\n";
  // Connection: close matches the server, which answers one request per connection.
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (!head_only) out += body;
  return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// The value of header `name` (lowercase), or "".
std::string_view header_value(std::string_view head, std::string_view name) {
  size_t at = 0;
  // The search starts at the first CRLF, so the request line is never taken for a header. The
  // blank line ends matching, since it is shorter than any name.
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    // Only the header's characters are lowered, so name must already be lowercase. A space before
    // the colon prevents a match.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return a == lower(b); })) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      return v;
    }
  }
  return {};
}

// Whether Accept-Encoding allows gzip (a "q=0" refuses it).
bool accepts_gzip(std::string_view accept) {
  std::string low(accept);
  std::transform(low.begin(), low.end(), low.begin(), lower);
  // Only the first "gzip" is examined. Its parameters run up to the next comma.
  size_t at = low.find("gzip");
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(low).substr(at + 4);
  rest = rest.substr(0, rest.find(','));
  size_t q = rest.find("q=");
  if (q == std::string_view::npos) return true;
  std::string_view v = rest.substr(q + 2);
  // "q=0", "q=0." and "q=0.000" refuse gzip. "q=0.5" contains a 5 and accepts it.
  return !(v.starts_with("0") && v.find_first_of("123456789") == std::string_view::npos);
}

}  // namespace

stream_server::serve_fn http_service(collector &c) {
  return [&c](const std::string &in, const sockaddr_in &, frame_state f) {
    // Requests over the size limit get 431, regardless of method or path.
    if (f == frame_state::too_large)
      return response(431, "Request Header Fields Too Large", "text/plain", "request too large\n", false, false);
    std::string_view head(in);
    std::string_view request_line = head.substr(0, head.find("\r\n"));
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos)
      return response(400, "Bad Request", "text/plain", "bad request\n", false, false);
    std::string_view method = request_line.substr(0, sp1);
    std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    // The query string is ignored, so "/metrics?x=1" is served as "/metrics".
    std::string_view path = target.substr(0, target.find('?'));
    bool head_only = method == "HEAD";
    if (method != "GET" && !head_only)
      return response(405, "Method Not Allowed", "text/plain", "GET or HEAD only\n", false, false);
    // One timestamp is taken per request and passed to the render.
    double now = unix_now();
    if (path == "/metrics") {
      std::string body = c.metrics(now);
      std::string packed;
      // The body is gzipped only when the client accepts it and compression succeeds. Otherwise it
      // is sent plain.
      if (accepts_gzip(header_value(head, "accept-encoding")) && gzip(body, packed))
        return response(200, "OK", "text/plain; version=0.0.4; charset=utf-8", packed, true, head_only);
      return response(200, "OK", "text/plain; version=0.0.4; charset=utf-8", body, false, head_only);
    }
    if (path == "/")
      return response(200, "OK", "text/html; charset=utf-8", c.status_page(now), false, head_only);
    // Unknown paths get 404, and HEAD still leaves out the body.
    return response(404, "Not Found", "text/plain", "not found\n", false, head_only);
  };
}

}  // namespace vorn_collector
