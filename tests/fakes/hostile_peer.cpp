// hostile-peer: a TCP (or UNIX-socket) peer that misbehaves on purpose, for
// the probes' tests.
//
//   hostile-peer [mysql:|postgres:]MODE [--port N | --unix PATH] [--reply FILE]
//
// Listens on 127.0.0.1 (a free port unless --port is given) and prints
// "listening PORT" (or the path). Each connection it accepts:
//   silent   reads what comes and never answers
//   garbage  answers 4 KiB of bytes that are no protocol's
//   huge     answers a reply of 10 MiB (the start of FILE, then filler)
//   trickle  answers FILE one byte a second
//   half     answers the first half of FILE, then closes
//   stall    answers the first half of FILE, then nothing more
//   reply    answers FILE whole after the first read, then closes
//   close    closes at once
// With "mysql:" or "postgres:" before the mode it first goes through that
// database's start-up as its server would (MySQL: greeting, login accepted;
// PostgreSQL: no TLS, authentication ok, ready for a query), then
// misbehaves on the first query as MODE says; FILE is then a result of that
// protocol unless --reply gives one.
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

#include "peer_io.h"
#include "peer_listen.h"

namespace {

std::string mode, reply_text, speak;

// ---------------------------------------------------------------------------
// MySQL protocol: packets of a 3-byte length and a sequence number.

void le(std::string &out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out += (char)(v >> (8 * i));
}

std::string mysql_packet(uint8_t seq, const std::string &body) {
  std::string p;
  le(p, body.size(), 3);
  p += (char)seq;
  return p + body;
}

std::string lenenc(const std::string &s) { return (char)s.size() + s; }

std::string mysql_greeting() {
  std::string b;
  b += (char)10;
  b += std::string("8.0.0-hostile") + '\0';
  le(b, 7, 4);                 // connection id
  b += "abcdefgh";             // scramble, first part
  b += '\0';
  uint32_t caps = 0x1 | 0x4 | 0x200 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x80000;
  le(b, caps & 0xffff, 2);
  b += (char)0x21;             // utf8
  le(b, 2, 2);                 // autocommit
  le(b, caps >> 16, 2);
  b += (char)21;
  b += std::string(10, '\0');
  b += std::string("ijklmnopqrst") + '\0';
  b += std::string("mysql_native_password") + '\0';
  return mysql_packet(0, b);
}

// A result of two text columns and one row, as SHOW STATUS gives.
std::string mysql_result() {
  auto column = [](const std::string &name) {
    std::string c = lenenc("def") + lenenc("") + lenenc("") + lenenc("") + lenenc(name) + lenenc(name);
    c += (char)0x0c;
    le(c, 0x21, 2);
    le(c, 256, 4);
    c += (char)0xfd;  // VAR_STRING
    le(c, 0, 2);
    c += '\0';
    le(c, 0, 2);
    return c;
  };
  const std::string eof("\xfe\0\0\x02\0", 5);
  return mysql_packet(1, std::string(1, 2)) + mysql_packet(2, column("Variable_name")) +
         mysql_packet(3, column("Value")) + mysql_packet(4, eof) + mysql_packet(5, lenenc("Uptime") + lenenc("5")) +
         mysql_packet(6, eof);
}

// Greets, reads the login and accepts it.
bool mysql_start(int c) {
  send_all(c, mysql_greeting());
  char head[4];
  if (!read_all(c, head, 4)) return false;
  std::string login((unsigned char)head[0] | (unsigned char)head[1] << 8 | (unsigned char)head[2] << 16, '\0');
  if (!read_all(c, login.data(), login.size())) return false;
  std::string ok = mysql_packet(2, std::string("\0\0\0\x02\0\0\0", 7));
  send_all(c, ok);
  return true;
}

// ---------------------------------------------------------------------------
// PostgreSQL protocol: messages of a type byte and a 4-byte length.

void be32(std::string &out, uint32_t v) {
  for (int i = 3; i >= 0; i--) out += (char)(v >> (8 * i));
}

std::string pg_message(char type, const std::string &body) {
  std::string m(1, type);
  be32(m, (uint32_t)body.size() + 4);
  return m + body;
}

// One row of one text column, as "show server_version_num" gives.
std::string pg_result() {
  std::string fields("\0\x01", 2);
  fields += std::string("server_version_num") + '\0';
  be32(fields, 0);
  fields += std::string("\0\0", 2);
  be32(fields, 25);  // text
  fields += std::string("\xff\xff", 2);
  be32(fields, 0xffffffff);
  fields += std::string("\0\0", 2);
  std::string row("\0\x01", 2);
  be32(row, 6);
  row += "150000";
  return pg_message('T', fields) + pg_message('D', row) + pg_message('C', std::string("SHOW") + '\0') +
         pg_message('Z', "I");
}

// Refuses TLS and GSS encryption, then takes the start-up message without
// asking for a password.
bool pg_start(int c) {
  for (;;) {
    char head[4];
    if (!read_all(c, head, 4)) return false;
    uint32_t len = (uint32_t)(unsigned char)head[0] << 24 | (unsigned char)head[1] << 16 |
                   (unsigned char)head[2] << 8 | (unsigned char)head[3];
    if (len < 8 || len > 10000) return false;
    std::string body(len - 4, '\0');
    if (!read_all(c, body.data(), body.size())) return false;
    if (len == 8 && (body == std::string("\x04\xd2\x16\x2f", 4) || body == std::string("\x04\xd2\x16\x30", 4))) {
      send_all(c, "N");
      continue;
    }
    std::string auth_ok("\0\0\0\0", 4), key;
    be32(key, 7);
    be32(key, 1234);
    std::string ready = pg_message('R', auth_ok) +
                        pg_message('S', std::string("server_version") + '\0' + "15.0" + '\0') +
                        pg_message('K', key) + pg_message('Z', "I");
    send_all(c, ready);
    return true;
  }
}

void serve(int c) {
  char buf[4096];
  if ((speak == "mysql" && !mysql_start(c)) || (speak == "postgres" && !pg_start(c))) {
    close(c);
    return;
  }
  if (mode != "close") (void)!read(c, buf, sizeof buf);
  if (mode == "silent") {
    while (read(c, buf, sizeof buf) > 0) {
    }
  } else if (mode == "garbage") {
    std::string g(4096, '\0');
    for (size_t i = 0; i < g.size(); i++) g[i] = (char)((i * 7919 + 13) % 251);
    send_all(c, g);
    while (read(c, buf, sizeof buf) > 0) {
    }
  } else if (mode == "huge") {
    send_all(c, reply_text);
    std::string filler(1 << 16, 'x');
    for (size_t sent = reply_text.size(); sent < (10u << 20); sent += filler.size())
      send_all(c, filler);
  } else if (mode == "trickle") {
    for (char ch : reply_text) {
      if (send(c, &ch, 1, MSG_NOSIGNAL) != 1) break;
      sleep(1);
    }
  } else if (mode == "half") {
    send_all(c, std::string_view(reply_text).substr(0, reply_text.size() / 2));
  } else if (mode == "stall") {
    send_all(c, std::string_view(reply_text).substr(0, reply_text.size() / 2));
    while (read(c, buf, sizeof buf) > 0) {
    }
  } else if (mode == "reply") {
    send_all(c, reply_text);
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
  if (size_t colon = mode.find(':'); colon != std::string::npos) {
    speak = mode.substr(0, colon);
    mode = mode.substr(colon + 1);
  }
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
  if (reply_text.empty() && speak == "mysql") reply_text = mysql_result();
  if (reply_text.empty() && speak == "postgres") reply_text = pg_result();
  int s = unix_path.empty() ? peer_listen_tcp("hostile-peer", port) : peer_listen_unix("hostile-peer", unix_path);
  if (s < 0) return 1;
  if (unix_path.empty())
    printf("listening %d\n", port);
  else
    printf("listening %s\n", unix_path.c_str());
  fflush(stdout);
  peer_serve(s, serve, [](unsigned n) { fprintf(stderr, "accepted %u\n", n); });
}
