#include "mongo_collector.h"

#include <dlfcn.h>
#include <mongoc/mongoc.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "vorn_text.h"

using mongo_data = vorn_mycustom_data_mongo;

// ---------------------------------------------------------------------------
// Reading the replies

namespace {

// The value at a path of keys through embedded documents; false when a step
// is missing or not a document.
bool get_path_doc(const bson_t *doc, std::initializer_list<const char *> path, bson_iter_t &out) {
  bson_iter_t it;
  if (!doc || !bson_iter_init(&it, doc)) return false;
  size_t i = 0;
  for (const char *key : path) {
    if (!bson_iter_find(&it, key)) return false;
    if (++i == path.size()) break;
    bson_iter_t child;
    if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &child)) return false;
    it = child;
  }
  out = it;
  return true;
}

// A count from any numeric BSON type: negative and non-numbers read as 0,
// fractions are cut, too large is the largest.
uint64_t to_u64(const bson_iter_t &it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32: {
      int32_t v = bson_iter_int32(&it);
      return v > 0 ? (uint64_t)v : 0;
    }
    case BSON_TYPE_INT64: {
      int64_t v = bson_iter_int64(&it);
      return v > 0 ? (uint64_t)v : 0;
    }
    case BSON_TYPE_DOUBLE: {
      double v = bson_iter_double(&it);
      if (!(v > 0)) return 0;
      return v >= 18446744073709551615.0 ? UINT64_MAX : (uint64_t)v;
    }
    default: return 0;
  }
}

uint64_t get_path_u64(const bson_t *doc, std::initializer_list<const char *> path) {
  bson_iter_t it;
  return get_path_doc(doc, path, it) ? to_u64(it) : 0;
}

double get_path_f64(const bson_t *doc, std::initializer_list<const char *> path) {
  bson_iter_t it;
  if (!get_path_doc(doc, path, it)) return 0.0;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE: {
      double v = bson_iter_double(&it);
      return std::isfinite(v) ? v : 0.0;
    }
    case BSON_TYPE_INT32: return bson_iter_int32(&it);
    case BSON_TYPE_INT64: return (double)bson_iter_int64(&it);
    default: return 0.0;
  }
}

// A yes/no flag: a number 1, or a boolean true (what servers send).
bool get_path_flag(const bson_t *doc, std::initializer_list<const char *> path) {
  bson_iter_t it;
  if (!get_path_doc(doc, path, it)) return false;
  if (BSON_ITER_HOLDS_BOOL(&it)) return bson_iter_bool(&it);
  return to_u64(it) == 1;
}

}  // namespace

void mongo_read_repl_status(const bson_t *reply, mongo_data &d) {
  d.repl_role = get_path_u64(reply, {"myState"});
  bson_iter_t members, m;
  if (!get_path_doc(reply, {"members"}, members) || !BSON_ITER_HOLDS_ARRAY(&members) ||
      !bson_iter_recurse(&members, &m))
    return;
  // The seconds of the last operation of the primary and of a secondary
  // (the last member in each state wins).
  int64_t primary = 0, secondary = 0;
  while (bson_iter_next(&m)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&m)) continue;
    uint32_t len = 0;
    const uint8_t *data = nullptr;
    bson_iter_document(&m, &len, &data);
    bson_t member;
    if (!bson_init_static(&member, data, len)) continue;
    bson_iter_t state, ts;
    if (!get_path_doc(&member, {"state"}, state) || !BSON_ITER_HOLDS_INT(&state)) continue;
    if (!get_path_doc(&member, {"optime", "ts"}, ts) || !BSON_ITER_HOLDS_TIMESTAMP(&ts)) continue;
    uint32_t seconds = 0, increment = 0;
    bson_iter_timestamp(&ts, &seconds, &increment);
    int64_t s = bson_iter_as_int64(&state);
    if (s == 2) secondary = seconds;
    else if (s == 1) primary = seconds;
  }
  if (primary > 0 && secondary > 0 && primary > secondary) d.repl_behindPrimary = (uint64_t)(primary - secondary);
}

void mongo_read_server_status(const bson_t *reply, mongo_data &d) {
  d.EI_HUB = get_path_u64(reply, {"extra_info", "heap_usage_bytes"});
  d.C_C = get_path_u64(reply, {"connections", "current"});
  d.BF_A = get_path_f64(reply, {"backgroundFlushing", "average_ms"});
  d.AC_R = get_path_u64(reply, {"globalLock", "activeClients", "readers"});
  d.AC_W = get_path_u64(reply, {"globalLock", "activeClients", "writers"});
  d.OC_I = get_path_u64(reply, {"opcounters", "insert"});
  d.OC_Q = get_path_u64(reply, {"opcounters", "query"});
  d.OC_U = get_path_u64(reply, {"opcounters", "update"});
  d.OC_D = get_path_u64(reply, {"opcounters", "delete"});
  d.OC_GM = get_path_u64(reply, {"opcounters", "getmore"});
  d.OC_C = get_path_u64(reply, {"opcounters", "command"});
  d.OCR_I = get_path_u64(reply, {"opcountersRepl", "insert"});
  d.OCR_Q = get_path_u64(reply, {"opcountersRepl", "query"});
  d.OCR_U = get_path_u64(reply, {"opcountersRepl", "update"});
  d.OCR_D = get_path_u64(reply, {"opcountersRepl", "delete"});
  d.OCR_GM = get_path_u64(reply, {"opcountersRepl", "getmore"});
  d.OCR_C = get_path_u64(reply, {"opcountersRepl", "command"});
  d.repl_version = get_path_u64(reply, {"repl", "setVersion"});
  d.Ca_RI = get_path_u64(reply, {"wiredTiger", "cache", "pages read into cache"});
  d.Ca_WF = get_path_u64(reply, {"wiredTiger", "cache", "pages written from cache"});
  if (d.repl_role == 0) {
    if (get_path_flag(reply, {"repl", "ismaster"})) d.repl_role = 3;
    else if (get_path_flag(reply, {"repl", "secondary"})) d.repl_role = 2;
  }
}

// ---------------------------------------------------------------------------
// The connection string

namespace {

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void percent_encode(std::string &out, const char *text) {
  static const char hex[] = "0123456789ABCDEF";
  for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
    unsigned char c = *p;
    if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += (char)c;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

// A host name or IPv4 address: nothing the string would read as a
// separator, an option or a second host.
bool plain_host(const char *host) {
  if (!host[0]) return false;
  for (const unsigned char *p = (const unsigned char *)host; *p; p++)
    if (!ascii_alnum(*p) && *p != '.' && *p != '-' && *p != '_') return false;
  return true;
}

}  // namespace

bool mongo_connection_string(std::string &out, const char *host, int port, int timeout_ms, const char *user,
                             const char *password) {
  out.clear();
  if (!host || !plain_host(host) || port < 0 || port > 65535) return false;
  out = "mongodb://";
  if (user && user[0]) {
    percent_encode(out, user);
    if (password && password[0]) {
      out += ':';
      percent_encode(out, password);
    }
    out += '@';
  }
  out += host;
  if (port > 0) {
    out += ':';
    out += std::to_string(port);
  }
  std::string t = std::to_string(timeout_ms > 0 ? timeout_ms : 1);
  for (const char *option : {"/?connectTimeoutMS=", "&serverSelectionTimeoutMS=", "&socketTimeoutMS="}) {
    out += option;
    out += t;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The driver, opened at run time

namespace {

// The driver's functions a poll uses.
struct driver {
  decltype(&mongoc_init) init;
  decltype(&mongoc_log_set_handler) log_set_handler;
  decltype(&mongoc_uri_new_with_error) uri_new_with_error;
  decltype(&mongoc_uri_destroy) uri_destroy;
  decltype(&mongoc_client_new_from_uri_with_error) client_new_from_uri_with_error;
  decltype(&mongoc_client_set_error_api) client_set_error_api;
  decltype(&mongoc_client_destroy) client_destroy;
  decltype(&mongoc_client_get_database) client_get_database;
  decltype(&mongoc_database_command_simple) database_command_simple;
  decltype(&mongoc_database_destroy) database_destroy;
};

struct dl_closer {
  void operator()(void *h) const {
    if (h) dlclose(h);
  }
};

template <typename F>
bool bind(void *h, const char *name, F &f) {
  f = reinterpret_cast<F>(dlsym(h, name));
  return f != nullptr;
}

// Why the driver could not be opened.
std::string driver_error;

// Opens the driver once per process (the MongoDB helper's), on its first
// poll, with its one-time set-up. Null when it cannot be opened
// (driver_error says why).
const driver *load_driver() {
  static std::unique_ptr<void, dl_closer> handle;
  static driver api;
  static int state = 0;  // 0 not tried, 1 loaded, -1 failed
  if (state) return state > 0 ? &api : nullptr;
  handle.reset(dlopen("libmongoc-1.0.so.0", RTLD_NOW | RTLD_LOCAL));
  void *h = handle.get();
  bool ok = h && bind(h, "mongoc_init", api.init) && bind(h, "mongoc_log_set_handler", api.log_set_handler) &&
            bind(h, "mongoc_uri_new_with_error", api.uri_new_with_error) &&
            bind(h, "mongoc_uri_destroy", api.uri_destroy) &&
            bind(h, "mongoc_client_new_from_uri_with_error", api.client_new_from_uri_with_error) &&
            bind(h, "mongoc_client_set_error_api", api.client_set_error_api) &&
            bind(h, "mongoc_client_destroy", api.client_destroy) &&
            bind(h, "mongoc_client_get_database", api.client_get_database) &&
            bind(h, "mongoc_database_command_simple", api.database_command_simple) &&
            bind(h, "mongoc_database_destroy", api.database_destroy);
  if (!ok) {
    const char *why = dlerror();
    driver_error = std::string("Cannot load the MongoDB client library: ") + (why ? why : "missing functions");
    handle.reset();
    state = -1;
    return nullptr;
  }
  setenv("MONGOC_DISABLE_SHM", "1", 1);  // no counters file left behind
  api.log_set_handler(nullptr, nullptr);
  api.init();
  state = 1;
  return &api;
}

}  // namespace

// ---------------------------------------------------------------------------
// One poll

namespace {

// { replSetGetStatus: 1 } on "admin"; reply is initialised either way.
bool get_mongo_repl_status(const driver &api, mongoc_database_t *admin, bson_t *reply, bson_error_t *error) {
  bson_t *cmd = BCON_NEW("replSetGetStatus", BCON_INT32(1));
  bool ok = api.database_command_simple(admin, cmd, nullptr, reply, error);
  bson_destroy(cmd);
  return ok;
}

// { serverStatus: 1 } on "admin"; reply is initialised either way.
bool get_mongo_status(const driver &api, mongoc_database_t *admin, bson_t *reply, bson_error_t *error) {
  bson_t *cmd = BCON_NEW("serverStatus", BCON_INT32(1));
  bool ok = api.database_command_simple(admin, cmd, nullptr, reply, error);
  bson_destroy(cmd);
  return ok;
}

}  // namespace

int mongo_collect(mongoc_client_t *client, mongo_data &d, char *err, size_t err_cap) {
  const driver *api = load_driver();
  if (!api) {
    vorn_copy_n(err, err_cap, driver_error);
    return 0;
  }
  d.ok = 0;
  d.repl_role = 0;
  d.repl_behindPrimary = 0;
  bson_error_t error{};
  mongoc_database_t *db = api->client_get_database(client, "admin");
  bson_t reply;
  // A server outside a replica set refuses this; its role then comes from
  // the server status. Only a failure to reach the server at all (no reply
  // from it) ends the poll here, with that first message.
  bool ok = get_mongo_repl_status(*api, db, &reply, &error);
  if (ok) mongo_read_repl_status(&reply, d);
  bson_destroy(&reply);
  bool reached = ok || error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_QUERY;
  if (reached) {
    ok = get_mongo_status(*api, db, &reply, &error);
    if (ok) {
      mongo_read_server_status(&reply, d);
      d.ok = 1;
    }
    bson_destroy(&reply);
  }
  if (!d.ok) vorn_copy_n(err, err_cap, error.message);
  api->database_destroy(db);
  return d.ok;
}

namespace {

// A client kept between polls, with its connection string.
struct kept_client {
  const driver *api;
  mongoc_uri_t *uri = nullptr;
  mongoc_client_t *client = nullptr;
  explicit kept_client(const driver *a) : api(a) {}
  kept_client(const kept_client &) = delete;
  kept_client &operator=(const kept_client &) = delete;
  // Ends the server's session as a client ends it.
  ~kept_client() {
    if (client) api->client_destroy(client);
    if (uri) api->uri_destroy(uri);
  }
};

}  // namespace

int fill_mongo_struct(mongo_data *data, const char *host, int port, int timeout_ms, const char *user,
                      const char *password, vorn_kept &kept, std::string &why) {
  data->ok = 0;
  for (const char *t : {host, user, password}) {
    if (t && !bson_utf8_validate(t, strlen(t), false)) {
      why = "The host, user name or password is not valid UTF-8 text";
      return 0;
    }
  }
  // The driver words its own failures a little before the helper's end.
  int driver_ms = timeout_ms - timeout_ms / 5;
  std::string uri_text;
  if (!mongo_connection_string(uri_text, host, port, driver_ms, user, password)) {
    why = "Cannot poll '" + std::string(host ? host : "") + "' port " + std::to_string(port) +
          ": not a host name or IPv4 address and a port";
    return 0;
  }
  const driver *api = load_driver();
  if (!api) {
    why = driver_error;
    return 0;
  }
  char error[256] = "";
  for (int attempt = 0;; attempt++) {
    kept_client *c = kept.find<kept_client>(uri_text);
    bool reused = c != nullptr;
    if (!c) {
      auto fresh = std::make_unique<kept_client>(api);
      bson_error_t e{};
      fresh->uri = api->uri_new_with_error(uri_text.c_str(), &e);
      if (!fresh->uri) {
        why = "Error while requesting mongo: the connection string was not accepted";
        return 0;
      }
      fresh->client = api->client_new_from_uri_with_error(fresh->uri, &e);
      if (!fresh->client) {
        why = std::string("Error while requesting mongo: ") + e.message;
        return 0;
      }
      api->client_set_error_api(fresh->client, MONGOC_ERROR_API_VERSION_2);
      c = kept.keep(std::move(fresh), uri_text);
    }
    if (mongo_collect(c->client, *data, error, sizeof error)) return 1;
    // A kept client whose server went away meanwhile (a restart) is made
    // anew once.
    if (!reused || attempt > 0) break;
    kept.drop();
  }
  why = std::string("Error while requesting mongo: ") + error;
  return 0;
}

namespace {

bool mongo_poll(void *job, vorn_helper_call &call) {
  mongo_job &j = *static_cast<mongo_job *>(job);
  return fill_mongo_struct(&j.d, j.host, (int)j.d.port, j.longest_wait_ms, j.user, j.password, call.kept, call.why);
}

}  // namespace

const vorn_helper_op mongo_op{"mongodb", vorn_library::mongo, sizeof(mongo_job), mongo_poll, nullptr};
VORN_REGISTER_HELPER_OP(mongo_op);
