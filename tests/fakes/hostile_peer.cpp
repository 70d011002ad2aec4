// hostile-peer: a TCP (or UNIX-socket) peer that misbehaves on purpose, for
// the probes' tests.
//
//   hostile-peer MODE [--port N | --unix PATH] [--reply FILE]
//
// Listens on 127.0.0.1 (a free port unless --port is given) and prints
// "listening PORT" (or the path). Each connection it accepts:
//   silent   reads what comes and never answers
//   garbage  answers 4 KiB of bytes that are no protocol's
//   huge     answers a reply of 10 MiB (the start of FILE, then filler)
//   trickle  answers FILE one byte a second
//   half     answers the first half of FILE, then closes
//   reply    answers FILE whole after the first read, then closes
//   close    closes at once
// It counts the connections it accepted on stderr ("accepted N").

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string mode, reply_text;
std::atomic<int> accepted{0};

void send_all(int c, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(c, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= (size_t)w;
  }
}

void serve(int c) {
  char buf[4096];
  if (mode != "close") (void)!read(c, buf, sizeof buf);
  if (mode == "silent") {
    while (read(c, buf, sizeof buf) > 0) {
    }
  } else if (mode == "garbage") {
    std::string g(4096, '\0');
    for (size_t i = 0; i < g.size(); i++) g[i] = (char)((i * 7919 + 13) % 251);
    send_all(c, g.data(), g.size());
    while (read(c, buf, sizeof buf) > 0) {
    }
  } else if (mode == "huge") {
    send_all(c, reply_text.data(), reply_text.size());
    std::string filler(1 << 16, 'x');
    for (size_t sent = reply_text.size(); sent < (10u << 20); sent += filler.size())
      send_all(c, filler.data(), filler.size());
  } else if (mode == "trickle") {
    for (char ch : reply_text) {
      if (send(c, &ch, 1, MSG_NOSIGNAL) != 1) break;
      sleep(1);
    }
  } else if (mode == "half") {
    send_all(c, reply_text.data(), reply_text.size() / 2);
  } else if (mode == "reply") {
    send_all(c, reply_text.data(), reply_text.size());
  }
  close(c);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s MODE [--port N | --unix PATH] [--reply FILE]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  mode = argv[1];
  int port = 0;
  std::string unix_path;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--port") port = atoi(argv[i + 1]);
    else if (k == "--unix") unix_path = argv[i + 1];
    else if (k == "--reply") {
      std::ifstream f(argv[i + 1], std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      reply_text = ss.str();
    }
  }
  int s;
  if (!unix_path.empty()) {
    s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_path.c_str());
    unlink(unix_path.c_str());
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 64) != 0) {
      perror("hostile-peer");
      return 1;
    }
    printf("listening %s\n", unix_path.c_str());
  } else {
    s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 64) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      perror("hostile-peer");
      return 1;
    }
    printf("listening %d\n", ntohs(a.sin_port));
  }
  fflush(stdout);
  for (;;) {
    int c = accept(s, nullptr, nullptr);
    if (c < 0) continue;
    fprintf(stderr, "accepted %d\n", ++accepted);
    std::thread(serve, c).detach();
  }
}
