#pragma once
// The collector's sockets: datagram receivers (recvmmsg on SO_REUSEPORT
// sockets, one thread each), and one poll loop per stream listener (TCP
// reports, HTTP) with a cap on connections, a cap per source address, a
// size cap and one deadline per connection, so no client can block the
// others.

#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "collector_core.h"

namespace vorn_collector {

// The one owner of a descriptor.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
  unique_fd &operator=(unique_fd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// "ADDR:PORT" (IPv4) into a socket address.
bool parse_host_port(std::string_view text, sockaddr_in &out);

// A bound datagram socket; `shared` sets SO_REUSEPORT so that several
// sockets (one per receiver thread) share the port.
unique_fd bind_udp(const sockaddr_in &addr, bool shared, std::string &error);
unique_fd listen_tcp(const sockaddr_in &addr, std::string &error);

// Receives datagrams in batches until stop_fd becomes readable.
void udp_receive_loop(int fd, int stop_fd, collector &c);

// Connections of one stream listener.
struct stream_limits {
  size_t max_connections;  // open at once
  size_t max_per_source;   // open at once from one IPv4 address
  int deadline_ms;         // from accept to the last byte written
  size_t max_request;      // bytes read before the request is too large
};

enum class frame_state { more, complete, too_large };

class stream_server {
 public:
  // Tells whether the bytes read so far are a whole request (eof: the peer
  // closed its side, or the deadline passed).
  using framing_fn = std::function<frame_state(std::string_view in, bool eof)>;
  // Serves a whole (or too large) request; the reply is written back, and
  // the connection closed once it is (at once when it is empty).
  using serve_fn = std::function<std::string(const std::string &in, const sockaddr_in &from, frame_state f)>;

  stream_server(int listener, stream_limits limits, framing_fn framing, serve_fn serve,
                std::atomic<uint64_t> *refused)
      : listener_(listener), limits_(limits), framing_(std::move(framing)), serve_(std::move(serve)),
        refused_(refused) {}

  // Serves until stop_fd becomes readable.
  void run(int stop_fd);

 private:
  int listener_;
  stream_limits limits_;
  framing_fn framing_;
  serve_fn serve_;
  std::atomic<uint64_t> *refused_;
};

// The HTTP side of the collector: GET /metrics (gzip when asked) and GET /
// (the status page).
stream_server::framing_fn http_framing();
stream_server::serve_fn http_service(collector &c);

// Reports over TCP: one report per connection, read to the end of the
// stream.
stream_server::framing_fn report_framing();
stream_server::serve_fn report_service(collector &c);

// gzip of body (level 1: a large exposition must stay fast); false when
// zlib fails.
bool gzip(std::string_view body, std::string &out);

}  // namespace vorn_collector
