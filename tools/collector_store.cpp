/*
 * Keeps each agent's latest report snapshot in 32 mutex-guarded shards chosen by hashing the agent
 * key, with one atomic count bounding how many distinct agents are admitted. put swaps a shared
 * pointer under one shard lock, and forget_silent drops agents that are both old and silent. Both
 * renderers take the pointer copies returned by all() and write text with no lock held. They judge
 * silence with is_silent against a single `now`: the exposition omits silent agents, while the
 * status page lists them marked.
 */
#include "collector_store.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>

namespace vorn_collector {

// ---------------------------------------------------------------------------
// The agents

agent_store::shard &agent_store::shard_of(const std::string &key) {
  // The same key always maps to the same shard, so every put for one agent contends on one mutex
  // only.
  return shards_[std::hash<std::string>{}(key) % shards_.size()];
}

bool agent_store::put(snapshot_ptr s) {
  shard &sh = shard_of(s->key);
  // Declared before the inner block that holds the guard, so the replaced snapshot, possibly its
  // last reference, is destroyed after the lock is released.
  snapshot_ptr old;  // released after the lock
  {
    std::lock_guard<std::mutex> g(sh.lock);
    auto at = sh.agents.find(s->key);
    // A known agent is replaced even when the store is full: the cap applies to new keys only, and
    // the count stays the same.
    if (at != sh.agents.end()) {
      old = std::move(at->second);
      at->second = std::move(s);
      return true;
    }
    // Relaxed ordering suffices because the count is only a figure and a cap, not a guard for
    // other data.
    if (count_.load(std::memory_order_relaxed) >= max_agents_) return false;
    count_.fetch_add(1, std::memory_order_relaxed);
    sh.agents.emplace(s->key, std::move(s));
  }
  return true;
}

std::vector<snapshot_ptr> agent_store::all() const {
  std::vector<snapshot_ptr> out;
  // size() is read without any shard lock, so this reserve is only a hint.
  out.reserve(size());
  for (const shard &sh : shards_) {
    std::lock_guard<std::mutex> g(sh.lock);
    // Copying the shared pointers keeps each snapshot alive through the render, even if a later
    // put or forget_silent replaces it.
    for (const auto &[key, s] : sh.agents) out.push_back(s);
  }
  return out;
}

size_t agent_store::forget_silent(double now, double min_age) {
  size_t n = 0;
  for (shard &sh : shards_) {
    // Declared before the guard, so the erased snapshots are destroyed only after this shard's
    // lock is released.
    std::vector<snapshot_ptr> gone;  // released after the lock
    std::lock_guard<std::mutex> g(sh.lock);
    for (auto it = sh.agents.begin(); it != sh.agents.end();) {
      // Both tests must hold. With min_age 3600 and interval 60, an agent goes after 3600 s; with
      // interval 2000 it needs more than 6000 s.
      if (now - it->second->received > min_age && is_silent(*it->second, now)) {
        gone.push_back(std::move(it->second));
        it = sh.agents.erase(it);
        n++;
      } else {
        ++it;
      }
    }
  }
  // The count is decremented once, by the total removed across all shards.
  count_.fetch_sub(n, std::memory_order_relaxed);
  return n;
}

uint64_t collector_counters::dropped_total() const {
  uint64_t n = 0;
  for (const auto &d : dropped) n += d.load(std::memory_order_relaxed);
  return n;
}

// ---------------------------------------------------------------------------
// The exposition

namespace {

// NaN and infinities use the text format's spellings; otherwise to_chars gives the shortest form
// that reads back to the same double, which fits in 32 bytes.
void append_number(std::string &out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, (size_t)(r.ptr - buf));
  }
}

// Only backslash and newline are escaped, since quotes need no escaping in HELP text.
void append_help_text(std::string &out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

void header(std::string &out, std::string_view name, std::string_view help, family_type type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  append_help_text(out, help);
  out += "\n# TYPE ";
  out += name;
  out += type == family_type::counter ? " counter\n" : " gauge\n";
}

// `a` holds the agent's labels and `b` the sample's label set. For example, a = id="42" and b =
// disk="sda" give name{id="42",disk="sda"} 1.5; with both empty the braces are left out.
void line(std::string &out, std::string_view name, std::string_view a, std::string_view b, double v) {
  out += name;
  if (!a.empty() || !b.empty()) {
    out += '{';
    out += a;
    if (!a.empty() && !b.empty()) out += ',';
    out += b;
    out += '}';
  }
  out += ' ';
  append_number(out, v);
  out += '\n';
}

}  // namespace

void render_exposition(std::string &out, const std::vector<snapshot_ptr> &all, const metric_catalog &catalog,
                       const collector_counters &counters, double now) {
  // The start of the timing reported as the scrape duration at the end.
  auto started = std::chrono::steady_clock::now();
  std::vector<const report_snapshot *> agents;
  agents.reserve(all.size());
  for (const snapshot_ptr &s : all)
    if (!is_silent(*s, now)) agents.push_back(s.get());
  // Sorting by key makes the order of agents within each family the same from one scrape to the
  // next.
  std::sort(agents.begin(), agents.end(),
            [](const report_snapshot *a, const report_snapshot *b) { return a->key < b->key; });

  // Each agent's samples are ordered by family: one cursor per agent walks
  // them family by family, so every family is written whole, once.
  std::vector<size_t> cursor(agents.size(), 0);
  const std::vector<family> &families = catalog.families();
  for (uint16_t f = 0; f < families.size(); f++) {
    bool started_family = false;
    for (size_t a = 0; a < agents.size(); a++) {
      const report_snapshot &s = *agents[a];
      size_t &i = cursor[a];
      while (i < s.samples.size() && s.samples[i].family < f) i++;
      for (; i < s.samples.size() && s.samples[i].family == f; i++) {
        // The header is written at the first sample, so a family no shown agent reported is left
        // out entirely.
        if (!started_family) {
          header(out, families[f].name, families[f].help, families[f].type);
          started_family = true;
        }
        line(out, families[f].name, s.agent_labels, s.labels(s.samples[i].labels), s.samples[i].value);
      }
    }
  }

  // This family gets one line per shown agent, with no sample labels.
  if (!agents.empty()) {
    header(out, "vorn_agent_last_report_timestamp_seconds", "When the collector received the agent's last report.",
           family_type::gauge);
    for (const report_snapshot *s : agents) line(out, "vorn_agent_last_report_timestamp_seconds", s->agent_labels, {}, s->received);
  }

  auto load = [](const std::atomic<uint64_t> &a) { return (double)a.load(std::memory_order_relaxed); };
  header(out, "vorn_collector_reports_received_total", "Packets received from agents.", family_type::counter);
  line(out, "vorn_collector_reports_received_total", {}, {}, load(counters.received));
  header(out, "vorn_collector_reports_accepted_total", "Reports verified, decoded and kept.", family_type::counter);
  line(out, "vorn_collector_reports_accepted_total", {}, {}, load(counters.accepted));
  header(out, "vorn_collector_reports_dropped_total", "Packets dropped, by reason.", family_type::counter);
  // One line per drop reason, with the counter indexed by the enum's value 0..drop_reasons-1.
  for (int r = 0; r < drop_reasons; r++) {
    std::string label = std::string("reason=\"") + drop_reason_name((drop_reason)r) + "\"";
    line(out, "vorn_collector_reports_dropped_total", label, {}, load(counters.dropped[r]));
  }
  header(out, "vorn_collector_reports_muted_total",
         "Packets dropped unchecked (and counted as bad signatures) while their source was flooding.",
         family_type::counter);
  line(out, "vorn_collector_reports_muted_total", {}, {}, load(counters.muted));
  header(out, "vorn_collector_tcp_connections_refused_total", "TCP connections closed at once for being over a cap.",
         family_type::counter);
  line(out, "vorn_collector_tcp_connections_refused_total", {}, {}, load(counters.tcp_refused));
  header(out, "vorn_collector_udp_receive_queue_drops_total",
         "Datagrams the kernel dropped because a receive queue was full.", family_type::counter);
  line(out, "vorn_collector_udp_receive_queue_drops_total", {}, {}, load(counters.udp_overflow));
  header(out, "vorn_collector_agents", "Agents known (in the exposition or silent).", family_type::gauge);
  // This counts every known agent, silent ones included, because `all` is the unfiltered list.
  line(out, "vorn_collector_agents", {}, {}, (double)all.size());
  header(out, "vorn_collector_agents_silent", "Agents known that sent nothing for three of their intervals.",
         family_type::gauge);
  // Silent agents are the ones filtered out above, so no second is_silent pass is needed.
  line(out, "vorn_collector_agents_silent", {}, {}, (double)(all.size() - agents.size()));
  header(out, "vorn_collector_scrape_duration_seconds", "Seconds this exposition took to render.",
         family_type::gauge);
  // Measured just before the last line, so the whole render except this line is counted.
  line(out, "vorn_collector_scrape_duration_seconds", {}, {},
       std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// ---------------------------------------------------------------------------
// The status page

namespace {

// Escapes the four characters that matter in element text and double-quoted attributes; all other
// bytes pass through unchanged.
void html_text(std::string &out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

}  // namespace

void render_status_page(std::string &out, const std::vector<snapshot_ptr> &all, const collector_counters &counters,
                        double now) {
  std::vector<const report_snapshot *> agents;
  // Unlike the exposition, every known agent is listed here, silent ones included.
  for (const snapshot_ptr &s : all) agents.push_back(s.get());
  std::sort(agents.begin(), agents.end(),
            [](const report_snapshot *a, const report_snapshot *b) { return a->key < b->key; });
  size_t silent = 0;
  // The bool adds as 0 or 1.
  for (const report_snapshot *s : agents) silent += is_silent(*s, now);

  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>vorn collector</title>\n"
         "<style>body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}"
         "td,th{border:1px solid #ccc;padding:.2em .6em;text-align:left}td.n{text-align:right}"
         ".silent{color:#a00}</style></head><body>\n<h1>vorn collector</h1>\n";
  out += "<p>Agents known: <b id=\"agents\">" + std::to_string(agents.size()) + "</b>, reporting: <b>" +
         std::to_string(agents.size() - silent) + "</b>, silent: <b>" + std::to_string(silent) +
         "</b>. Metrics: <a href=\"/metrics\">/metrics</a>.</p>\n";

  out += "<h2>Reports</h2>\n<table id=\"counters\"><tr><th>received</th><th>accepted</th>";
  for (int r = 0; r < drop_reasons; r++) out += std::string("<th>dropped: ") + drop_reason_name((drop_reason)r) + "</th>";
  // These loads use the default sequentially consistent ordering, unlike the relaxed loads in the
  // exposition.
  out += "</tr>\n<tr><td class=\"n\">" + std::to_string(counters.received.load()) + "</td><td class=\"n\">" +
         std::to_string(counters.accepted.load()) + "</td>";
  for (int r = 0; r < drop_reasons; r++) out += "<td class=\"n\">" + std::to_string(counters.dropped[r].load()) + "</td>";
  out += "</tr></table>\n";

  out += "<h2>Agents</h2>\n<table id=\"agent-list\"><tr><th>agent</th><th>server</th><th>project</th>"
         "<th>interval (s)</th><th>last report (s ago)</th><th>state</th></tr>\n";
  for (const report_snapshot *s : agents) {
    bool quiet = is_silent(*s, now);
    out += quiet ? "<tr class=\"silent\"><td>" : "<tr><td>";
    html_text(out, s->key);
    out += "</td><td>";
    html_text(out, s->server);
    out += "</td><td>";
    html_text(out, s->project);
    out += "</td><td class=\"n\">" + std::to_string(s->interval) + "</td><td class=\"n\">";
    char age[32];
    // The age is clamped at 0 when `received` is later than `now`, and printed with one decimal,
    // so 12.34 becomes "12.3".
    auto r = std::to_chars(age, age + sizeof age, std::max(0.0, now - s->received), std::chars_format::fixed, 1);
    out.append(age, (size_t)(r.ptr - age));
    out += quiet ? "</td><td>silent</td></tr>\n" : "</td><td>reporting</td></tr>\n";
  }
  out += "</table>\n</body></html>\n";
}

}  // namespace vorn_collector
