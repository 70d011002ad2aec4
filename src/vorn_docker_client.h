#pragma once
// The Docker Engine API client. Every request is a connection of its own to
// the engine's UNIX socket through the probe toolkit, "GET <path> HTTP/1.0"
// with no header lines, and its reply read by the HTTP reader within the
// caller's deadline and a size cap. The engine being down, silent or garbled
// is told through the failure reporter ("[docker]"): once when it starts,
// again only after a pause that doubles, and once when the engine answers
// again. A 404 is the engine's answer that it has no such container, not a
// failure of the engine.

#include <cstddef>
#include <optional>
#include <string>

#include "mycustom.h"
#include "vorn_clock.h"
#include "vorn_http.h"
#include "vorn_json.h"
#include "vorn_probe.h"

// Largest answer read; real inspect documents are 5 to 15 KB.
constexpr size_t VORN_DOCKER_ANSWER_CAP = 1u << 20;

enum class vorn_docker_result {
  ok,      // the engine answered with a JSON document
  gone,    // the engine has no such object (404)
  failed,  // no answer, a failed one or no JSON (told through the reporter)
};

// A JSON document from the engine: the body and the tree parsed from it.
class vorn_docker_doc {
 public:
  // The root, or null before a document was read.
  const nx_json *root() const { return tree_ ? tree_->root() : nullptr; }
  // Parses body; false when it is not JSON.
  bool parse(std::string &&body);

 private:
  std::string text_;
  std::optional<vorn_json_tree> tree_;
};

// GET path from the engine at sock_path, all of it by deadline.
vorn_docker_result vorn_docker_get(const char *sock_path, const char *path, const vorn_deadline &deadline,
                                   vorn_docker_doc &doc);

// One container's statistics stream: the engine sends a message (a JSON
// object on a line of its own) about once a second for as long as the
// connection lasts.
class vorn_docker_stream {
 public:
  // Connects and sends the request by deadline; false when the engine
  // cannot be reached.
  bool open(const char *sock_path, const char *container, const vorn_deadline &deadline);
  bool is_open() const { return conn_.is_open(); }
  // The descriptor to wait on while the stream is open.
  int fd() const { return conn_.fd(); }
  void close();
  // Reads what has arrived and hands each whole message to take(char *
  // line), a NUL-terminated text it may parse in place. False when the
  // stream has ended, failed, or is not a 2xx answer: it is closed then.
  template <typename Take>
  bool read(Take &&take) {
    if (!receive()) return false;
    for (size_t nl; (nl = body_.find('\n', taken_)) != std::string::npos; taken_ = nl + 1) {
      body_[nl] = '\0';
      take(body_.data() + taken_);
    }
    body_.erase(0, taken_);
    taken_ = 0;
    if (body_.size() > VORN_DOCKER_ANSWER_CAP) body_.clear();  // no message is this long
    return true;
  }

 private:
  // Reads and decodes what has arrived; false when the stream is over.
  bool receive();

  vorn_probe_conn conn_;
  vorn_http_stream http_;
  std::string raw_, body_;
  size_t taken_ = 0;
};

// The engine's failure state in this process, as the reporter keeps it.
vorn_complaint &vorn_docker_engine();
