#pragma once
// The collector's end-to-end peers, all real and all on loopback: the
// collector with its exposition, agents (each in mount and IPC namespaces
// of its own, so that several run side by side), and Debian's Prometheus
// with a throw-away directory and a generated configuration, asked through
// its HTTP API.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "nxjson.h"
#include "peer_server.h"
#include "test_util.h"

struct HttpReply {
  int status = 0;
  std::string head, body;
};

// One request on 127.0.0.1:port, whole within timeout_ms.
inline HttpReply http_get(int port, const std::string &target, const std::string &headers = "",
                          int timeout_ms = 10000) {
  HttpReply r;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string all;
  if (connect(s, (sockaddr *)&a, sizeof a) == 0) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Connection: close\r\n\r\n";
    if (send(s, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size()) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      char buf[65536];
      for (ssize_t n; std::chrono::steady_clock::now() < deadline && (n = recv(s, buf, sizeof buf, 0)) > 0;)
        all.append(buf, (size_t)n);
    }
  }
  close(s);
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  if (r.head.size() > 12) r.status = atoi(r.head.c_str() + 9);
  return r;
}

inline std::string url_encode(const std::string &s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += (char)c;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The value of one series ("name{labels}") in an exposition, or NaN.
inline double exposed(const std::string &text, const std::string &series) {
  std::string key = series + " ";
  size_t at = text.starts_with(key) ? 0 : text.find("\n" + key);
  if (at == std::string::npos) return NAN;
  return std::strtod(text.c_str() + at + (at ? 1 : 0) + key.size(), nullptr);
}

// vorn-collector with --metrics on free loopback ports; the secret comes
// through VORN_SECRET. With `print` every packet is printed too, into a
// pipe of 1 MiB (a full pipe would hold the receivers up).
class CollectorProcess {
 public:
  explicit CollectorProcess(const std::string &secret, std::vector<std::string> extra = {}, bool print = false)
      : port_(PeerServer::free_port()), metrics_port_(PeerServer::free_port()) {
    std::vector<std::string> args{"--port", std::to_string(port_), "--metrics",
                                  "127.0.0.1:" + std::to_string(metrics_port_)};
    if (print) args.push_back("--print");
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<AgentProcess>(
        args, AgentProcess::Options{.pipe_size = print ? 1 << 20 : 0, .binary = VORN_COLLECTOR,
                                    .env = {"VORN_SECRET=" + secret}});
    ready_ = process_->wait_for("listening", 5000);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  int metrics_port() const { return metrics_port_; }
  AgentProcess &process() { return *process_; }
  std::string metrics() { return http_get(metrics_port_, "/metrics").body; }

  // Waits until `series` is exposed and pred(value) holds; its value, or NaN.
  double wait_value(const std::string &series, const std::function<bool(double)> &pred, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      double v = exposed(metrics(), series);
      if (!std::isnan(v) && pred(v)) return v;
      if (std::chrono::steady_clock::now() > deadline) return NAN;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  int port_, metrics_port_;
  std::unique_ptr<AgentProcess> process_;
  bool ready_ = false;
};

// The real agent, reporting to 127.0.0.1:port every second, in mount and
// IPC namespaces of its own (its pid file and segments are its own).
class NamespacedAgent {
 public:
  NamespacedAgent(int port, const std::string &config) {
    std::string main = dir_.write("vorn.conf", "address 127.0.0.1\nport " + std::to_string(port) + "\n" + config);
    process_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{"--mount", "--ipc", "--propagation", "private", "--", "/bin/sh", "-c",
                                 "mount -t tmpfs tmpfs /run && exec \"$0\" \"$@\"", VORN_BINARY, "--config", main,
                                 "--conf-glob", dir_.file("vorn.d/*.conf")},
        AgentProcess::Options{.binary = "/usr/bin/unshare"});
  }
  ~NamespacedAgent() {
    process_->signal(SIGTERM);
    process_->wait_exit(5000);
  }
  AgentProcess &process() { return *process_; }

 private:
  TempDir dir_;
  std::unique_ptr<AgentProcess> process_;
};

// Debian's Prometheus on a free loopback port, with a throw-away data
// directory and a configuration generated here; stopped by pid.
class Prometheus {
 public:
  struct Setup {
    std::vector<int> scrape_ports = {};  // collectors' /metrics, scraped every second
    std::string external_label = {};     // "collector" label this server adds, when not empty
    int remote_write_port = 0;      // a central Prometheus to forward everything to
    bool receiver = false;          // accept remote write
  };

  explicit Prometheus(const Setup &s) : config_(config_dir_.write("prometheus.yml", yaml(s))) {
    std::vector<std::string> args{"--config.file=" + config_, "--storage.tsdb.path={dir}/data",
                                  "--web.listen-address=127.0.0.1:{port}", "--log.level=warn"};
    if (s.receiver) args.push_back("--web.enable-remote-write-receiver");
    server_ = std::make_unique<PeerServer>(
        PeerServer::Launch{.binary = "/usr/bin/prometheus", .args = args, .ready_timeout_ms = 30000});
  }
  bool ready() const { return server_->ready(); }
  int port() const { return server_->port(); }
  std::string log() const { return server_->log(); }
  pid_t pid() const { return server_->pid(); }

  struct Sample {
    std::map<std::string, std::string> labels;
    double value = NAN;
    double time = 0;
  };

  // An instant query through /api/v1/query.
  std::vector<Sample> query(const std::string &promql) {
    HttpReply r = http_get(port(), "/api/v1/query?query=" + url_encode(promql));
    std::vector<Sample> out;
    const nx_json *root = nx_json_parse(r.body.data(), nullptr);
    const nx_json *result = nx_json_get(nx_json_get(root, "data"), "result");
    for (int i = 0; result && i < result->length; i++) {
      const nx_json *item = nx_json_item(result, i);
      Sample s;
      for (const nx_json *l = nx_json_get(item, "metric")->child; l; l = l->next)
        s.labels[l->key] = l->text_value ? l->text_value : "";
      const nx_json *v = nx_json_get(item, "value");
      const nx_json *t = nx_json_item(v, 0);
      s.time = t->type == NX_JSON_DOUBLE ? t->dbl_value : (double)t->int_value;
      const char *text = nx_json_item(v, 1)->text_value;
      s.value = text ? std::strtod(text, nullptr) : NAN;
      out.push_back(s);
    }
    nx_json_free(root);
    return out;
  }

  // Asks again until the answer has at least n samples; the last answer.
  std::vector<Sample> wait(const std::string &promql, size_t n, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::vector<Sample> got = query(promql);
      if (got.size() >= n || std::chrono::steady_clock::now() > deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  // The HELP and TYPE Prometheus read for a metric, through /api/v1/metadata.
  std::string metadata(const std::string &metric) {
    return http_get(port(), "/api/v1/metadata?metric=" + url_encode(metric)).body;
  }

 private:
  static std::string yaml(const Setup &s) {
    std::string y = "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n";
    if (!s.external_label.empty()) y += "  external_labels:\n    collector: " + s.external_label + "\n";
    y += "scrape_configs:\n";
    for (int port : s.scrape_ports)
      y += "  - job_name: vorn-" + std::to_string(port) + "\n    static_configs:\n      - targets: ['127.0.0.1:" +
           std::to_string(port) + "']\n";
    if (s.scrape_ports.empty()) y += "  []\n";
    if (s.remote_write_port)
      y += "remote_write:\n  - url: http://127.0.0.1:" + std::to_string(s.remote_write_port) +
           "/api/v1/write\n    queue_config:\n      batch_send_deadline: 500ms\n      min_backoff: 100ms\n"
           "      max_backoff: 1s\n";
    return y;
  }

  TempDir config_dir_;
  std::string config_;
  std::unique_ptr<PeerServer> server_;
};
