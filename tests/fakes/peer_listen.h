#pragma once
// The listening half every test peer shares: a socket on 127.0.0.1 (port 0:
// a free one, which the peer prints for the test to read) or at a UNIX
// socket path, and the accept loop that serves each connection on a thread
// of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

// A listening socket on 127.0.0.1:port; port tells the port bound. -1 on
// failure, with the reason on standard error under the peer's name.
inline int peer_listen_tcp(const char *name, int &port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 64) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    perror(name);
    if (s >= 0) close(s);
    return -1;
  }
  port = ntohs(a.sin_port);
  return s;
}

// A listening socket at a UNIX socket path (whatever was there is removed).
inline int peer_listen_unix(const char *name, const std::string &path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 64) != 0) {
    perror(name);
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

// Serves every connection accepted on s with serve(fd) on a thread of its
// own (serve closes it); accepted(n), when given, hears of the n-th one
// first. Never returns: a peer ends by its signal.
template <typename Serve, typename Accepted>
[[noreturn]] void peer_serve(int s, Serve serve, Accepted accepted) {
  for (unsigned n = 1;; n++) {
    int c = accept(s, nullptr, nullptr);
    if (c < 0) {
      n--;
      continue;
    }
    accepted(n);
    std::thread(serve, c).detach();
  }
}

template <typename Serve>
[[noreturn]] void peer_serve(int s, Serve serve) {
  peer_serve(s, serve, [](unsigned) {});
}
