// libFuzzer target for the JSON reader: any bytes, parsed in place, looked
// up and freed; and walked without a tree.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address -Isrc \
//     tests/fuzz/fuzz_nxjson.cpp src/nxjson.cpp src/vorn_json.cpp -o fuzz_nxjson
//   ./fuzz_nxjson -max_total_time=60 -close_fd_mask=2

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "nxjson.h"
#include "vorn_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const nx_json *root = nx_json_parse(text.data(), nullptr);
  if (root) {
    char buf[16];
    json_get_str_by_path(root, "a.b", buf, sizeof buf);
    json_get_long_by_path(root, "Id");
    int err;
    json_column_sum(root, "count", &err);
    for (int i = 0; i < root->length && i < 8; i++) nx_json_item(root, i);
  }
  nx_json_free(root);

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
