#pragma once
// The MongoDB status collector: one poll of a server through the MongoDB C
// driver, writing the figures into the probe's record. It runs in the
// MongoDB library helper (vorn_helper.h), which opens the driver at its
// first poll and keeps a client per line between polls; the agent never
// opens the driver, and only ever receives a whole record or a failure.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vorn_helper.h"
#include "vorn_mongo.h"

struct _bson_t;
struct _mongoc_client_t;

// A poll as the MongoDB helper runs it: the record, the address to connect
// to (a container's already resolved), the credentials, and the longest
// wait of a poll (counter_tcp_to), from which the kept client's own
// time-outs come.
struct mongo_job {
  vorn_mycustom_data_mongo d;
  char host[256];
  char user[256];
  char password[256];
  int32_t longest_wait_ms;
};
extern const vorn_helper_op mongo_op;

// In the MongoDB helper: polls host:port (port 0: the driver's default) with
// the given credentials (either may be empty) through the client kept for
// them (made at the first poll, and anew after a failed one; a kept client
// that fails is tried anew once), its own time-outs a fifth below
// timeout_ms, and fills the record's ok, figures and replica-set fields.
// Returns the record's ok; when it is 0, why says what failed (never with
// the password). Prints nothing.
int fill_mongo_struct(vorn_mycustom_data_mongo *data, const char *host, int port, int timeout_ms, const char *user,
                      const char *password, vorn_kept &kept, std::string &why);

// The connection string: user name and password percent-encoded, the three
// time-outs set to timeout_ms. False when the host is not a name or address
// the string can carry.
bool mongo_connection_string(std::string &out, const char *host, int port, int timeout_ms, const char *user,
                             const char *password);

// Reads the replica-set role and the lag behind the primary from a
// replSetGetStatus reply.
void mongo_read_repl_status(const _bson_t *reply, vorn_mycustom_data_mongo &d);
// Reads the figures from a serverStatus reply, and the role from its repl
// section when the replica-set status gave none. Numbers are taken whatever
// their BSON numeric type; a missing or non-numeric value reads as 0.
void mongo_read_server_status(const _bson_t *reply, vorn_mycustom_data_mongo &d);

// The two commands of a poll on a connected client, in this process: the
// replica-set status (its failure is no failure), then the server status.
// Returns 1 with the figures filled, or 0 with the driver's message in err.
int mongo_collect(_mongoc_client_t *client, vorn_mycustom_data_mongo &d, char *err, size_t err_cap);
