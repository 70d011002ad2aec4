#include "vorn_http_client.h"

vorn_probe_status vorn_http_client::request(std::string_view request, vorn_http_response &resp, size_t cap) {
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
  reusable_ = s == vorn_probe_status::ok && resp.keep_alive;
  if (!reusable_) conn_.close();
  return s;
}
