// libFuzzer target for the JSON reader: any bytes parsed in place, looked up
// and freed; and the same bytes as the answers the RabbitMQ, Elasticsearch
// and Docker readers parse.
// seeds: *.json

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "nxjson.h"
#include "vorn_docker_worker.h"
#include "vorn_elastic.h"
#include "vorn_json.h"
#include "vorn_rabbit.h"
#include "vorn_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(fuzz_text(data, size));
  {
    std::string copy = text;
    vorn_json_tree tree(copy.data());
    if (const nx_json *root = tree.root()) {
      char buf[16];
      json_get_str_by_path(root, "a.b", buf, sizeof buf);
      json_get_long_by_path(root, "Id");
      json_get_bool_by_path(root, "State.Running");
      int err;
      json_column_sum(root, "count", &err);
      uint64_t n;
      json_get_count(root, "count", &n);
      for (int i = 0; i < root->length && i < 8; i++) nx_json_item(root, i);
    }
  }
  // Each reader parses its text in place: a fresh copy each.
  std::string copy = text;
  vorn_mycustom_data_rabbit rabbit{};
  rabbit_parse_node_items(copy, rabbit);
  copy = text;
  rabbit_parse_queues_items(copy, rabbit);
  vorn_mycustom_data_elastic elastic{};
  vorn_copy(elastic.node_name, "Xq3fJ8bFTm2mYk0aDk1v9w");  // the node of the captured answer
  copy = text;
  elastic_parse_node_items(copy, elastic);
  copy = text;
  elastic_parse_cluster_health(copy, elastic);
  copy = text;
  docker_stats_t stats{};
  parse_response(copy.data(), &stats);

  // The walk without a tree over the same bytes: into every object and
  // array, reading each value as the probes read theirs.
  vorn_json_walk w(std::string_view(reinterpret_cast<const char *>(data), size));
  std::vector<bool> objects;  // the open containers: an object, or an array
  auto value = [&](int step) {
    uint64_t n;
    std::string_view s;
    if (w.enter_object()) objects.push_back(true);
    else if (w.enter_array()) objects.push_back(false);
    else if (step % 3 == 0) w.read_count(n);
    else if (step % 3 == 1) w.read_string(s);
    else w.read_bool();
  };
  value(0);
  for (int step = 1; step < 100000 && !objects.empty() && !w.failed(); step++) {
    std::string_view name;
    if (objects.back() ? w.next_member(name) : w.next_item())
      value(step);
    else
      objects.pop_back();
  }
  w.finish();
  return 0;
}
