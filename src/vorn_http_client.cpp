/*
 * Sends requests to one server over a single connection, reopening it whenever the last response
 * did not allow reuse and counting each connection opened; get adds the HTTP status policy and a
 * printable reason.
 */
#include "vorn_http_client.h"

#include <cstdio>

vorn_probe_status vorn_http_client::request(std::string_view request, vorn_http_response &resp, size_t cap) {
  // Reset on each request, so it speaks only of this one.
  failed_connect_ = false;
  raw_.clear();
  if (!reusable_ || !conn_.is_open()) {
    conn_.close();
    vorn_probe_status s = conn_.connect_tcp(ipv4_, port_);
    if (s != vorn_probe_status::ok) {
      failed_connect_ = true;
      reusable_ = false;
      return s;
    }
    connections_++;
  }
  vorn_probe_status s = vorn_http_exchange(conn_, request, raw_, resp, cap);
  // A failure, or a response that is not kept alive, closes the connection, so the next request
  // starts on a new one.
  reusable_ = s == vorn_probe_status::ok && resp.keep_alive;
  if (!reusable_) conn_.close();
  return s;
}

bool vorn_http_client::get(std::string_view req, std::string_view path, vorn_http_response &resp, std::string &why,
                           size_t cap) {
  char line[300];
  vorn_probe_status s = request(req, resp, cap);
  if (s != vorn_probe_status::ok) {
    if (failed_connect_)
      snprintf(line, sizeof line, "could not bind socket or connect whatever: (%s)%d", vorn_probe_strerror(s), (int)s);
    else
      snprintf(line, sizeof line, "%.*s: %s after %zu bytes", (int)path.size(), path.data(), vorn_probe_strerror(s),
               received());
    why = line;
    return false;
  }
  if (vorn_http_status_ok(resp, why)) return true;
  why = std::string(path) + ": " + why;
  return false;
}
