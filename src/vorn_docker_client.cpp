#include "vorn_docker_client.h"

#include <cstdarg>
#include <cstdio>

#include "vorn_complain.h"

namespace {

vorn_complaint engine{};
constexpr const char *kWho = "[docker]";

// The request line and the blank line, each ended by a bare line feed.
std::string request(const char *path) { return std::string("GET ") + path + " HTTP/1.0\n\n"; }

// Tells that the engine failed, unless the agent is stopping (the task was
// cut short by the stop, not by the engine).
vorn_docker_result failed(const vorn_deadline &task, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
vorn_docker_result failed(const vorn_deadline &task, const char *fmt, ...) {
  if (task.cut()) return vorn_docker_result::failed;
  char reason[sizeof engine.reason];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  vorn_complain(engine, kWho, "%s", reason);
  return vorn_docker_result::failed;
}

// Connects and sends the request, all by the task's deadline.
bool send_request(vorn_probe_conn &conn, const char *sock_path, const char *path, const vorn_deadline &task) {
  vorn_probe_status s = conn.connect_unix(sock_path);
  if (s == vorn_probe_status::ok) s = conn.send(request(path));
  if (s == vorn_probe_status::ok) return true;
  failed(task, "%s: %s", sock_path, vorn_probe_strerror(s));
  return false;
}

}  // namespace

vorn_complaint &vorn_docker_engine() { return engine; }

bool vorn_docker_doc::parse(std::string &&body) {
  tree_.reset();
  text_ = std::move(body);
  tree_.emplace(text_.data());
  // Every document the agent asks the engine for is an object.
  if (tree_->root() && tree_->root()->type == NX_JSON_OBJECT) return true;
  tree_.reset();
  return false;
}

vorn_docker_result vorn_docker_get(const char *sock_path, const char *path, const vorn_deadline &deadline,
                                   vorn_docker_doc &doc) {
  vorn_probe_conn conn(deadline);
  if (!send_request(conn, sock_path, path, deadline)) return vorn_docker_result::failed;
  std::string raw;
  vorn_http_response resp;
  vorn_probe_status s = vorn_http_recv(conn, raw, resp, VORN_DOCKER_ANSWER_CAP);
  if (s == vorn_probe_status::too_large)
    return failed(deadline, "answer to %s is over %zu bytes: ignored", path, VORN_DOCKER_ANSWER_CAP);
  if (s != vorn_probe_status::ok) return failed(deadline, "%s: %s", path, vorn_probe_strerror(s));
  if (resp.status == 404) {
    vorn_release(engine, kWho);
    return vorn_docker_result::gone;
  }
  std::string why;
  if (!vorn_http_status_ok(resp, why)) return failed(deadline, "%s: %s", path, why.c_str());
  if (!doc.parse(std::move(resp.body))) return failed(deadline, "%s: the answer is no JSON object", path);
  vorn_release(engine, kWho);
  return vorn_docker_result::ok;
}

bool vorn_docker_stream::open(const char *sock_path, const char *container, const vorn_deadline &deadline) {
  close();
  conn_ = vorn_probe_conn(deadline);
  char path[320];
  snprintf(path, sizeof path, "/containers/%s/stats?stream=true", container);
  if (send_request(conn_, sock_path, path, deadline)) return true;
  close();
  return false;
}

void vorn_docker_stream::close() {
  conn_.close();
  http_ = vorn_http_stream{};
  raw_.clear();
  body_.clear();
  taken_ = 0;
}

bool vorn_docker_stream::receive() {
  bool had_head = http_.status() != 0;
  vorn_probe_status s = conn_.recv_some(raw_, VORN_DOCKER_ANSWER_CAP);
  vorn_http_result r = http_.take(raw_, body_);
  bool ended = s != vorn_probe_status::ok || r == vorn_http_result::complete;
  std::string why;  // set when the engine failed
  if (r == vorn_http_result::bad)
    why = vorn_probe_strerror(vorn_probe_status::malformed);
  else if (s == vorn_probe_status::too_large || s == vorn_probe_status::recv)
    why = vorn_probe_strerror(s);
  else if (s == vorn_probe_status::closed && http_.status() == 0)
    why = vorn_probe_strerror(s);
  else if (!had_head && http_.status() != 0) {
    // The engine's answer to the request: the stream, or (404) that it has
    // no such container (any more), which ends the stream but is no failure.
    vorn_http_response head;
    head.status = http_.status();
    head.status_line = http_.status_line();
    if (head.status == 404)
      ended = true;
    else
      vorn_http_status_ok(head, why);
    if (why.empty()) vorn_release(engine, kWho);
  }
  if (!why.empty()) {
    vorn_complain(engine, kWho, "statistics stream: %s", why.c_str());
    ended = true;
  }
  // Only a 2xx answer's body holds messages.
  if (!why.empty() || http_.status() < 200 || http_.status() > 299) body_.clear();
  if (ended) conn_.close();
  return !ended;
}
