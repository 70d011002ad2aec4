#pragma once
// Several requests to one HTTP server within one poll: they share a
// connection while the server allows it (the last response kept the
// connection alive); otherwise the next request gets a new connection.

#include <string>
#include <string_view>

#include "vorn_http.h"
#include "vorn_probe.h"

class vorn_http_client {
 public:
  // ipv4 must stay valid while the client is used.
  vorn_http_client(const char *ipv4, int port) : ipv4_(ipv4), port_(port) {}

  // Sends request and reads its whole response into resp (resp's header
  // views stay valid until the next request). On failure, failed_connect()
  // tells whether the connection could not be made at all.
  vorn_probe_status request(std::string_view request, vorn_http_response &resp,
                            size_t cap = VORN_HTTP_CAP);

  // request, held to the HTTP probes' status policy: true with a 2xx
  // response in resp; false with the reason in why, fit to print: the
  // connection that could not be made, "<path>: <what failed> after <n>
  // bytes", or "<path>: <status line>". path names the request in why.
  bool get(std::string_view request, std::string_view path, vorn_http_response &resp, std::string &why,
           size_t cap = VORN_HTTP_CAP);

  bool failed_connect() const { return failed_connect_; }
  // Bytes of the last response received so far.
  size_t received() const { return raw_.size(); }
  // Connections opened so far.
  int connections() const { return connections_; }

 private:
  const char *ipv4_;
  int port_;
  vorn_probe_conn conn_;
  std::string raw_;
  bool reusable_ = false;
  bool failed_connect_ = false;
  int connections_ = 0;
};
