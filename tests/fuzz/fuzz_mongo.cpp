// libFuzzer target for the MongoDB reply readers (serverStatus and
// replSetGetStatus): the bytes are a BSON document, or, when they start
// with '{', JSON made into one (so the captured replies seed it and their
// mutations change values, types and nesting).
// seeds: mongo_*.json

#include <bson/bson.h>

#include "fuzz_util.h"
#include "mongo_collector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bson_t *doc = nullptr;
  bson_t fixed;
  if (size > 0 && data[0] == '{') {
    doc = bson_new_from_json(data, (ssize_t)size, nullptr);
    if (!doc) return 0;
  } else {
    if (!bson_init_static(&fixed, data, size)) return 0;
  }
  const bson_t *reply = doc ? doc : &fixed;
  vorn_mycustom_data_mongo d{};
  mongo_read_repl_status(reply, d);
  mongo_read_server_status(reply, d);
  if (doc) bson_destroy(doc);
  return 0;
}
