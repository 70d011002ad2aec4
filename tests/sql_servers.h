#pragma once
// The database servers the SQL probes are tested (and benchmarked) against:
// Debian's MariaDB, PostgreSQL 15 and searchd, each on a free loopback port
// with a throw-away directory, through PeerServer. Each has a monitoring
// user with a password.

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "peer_server.h"
#include "test_util.h"
#include "vorn_mysql.h"

constexpr const char *kMonUser = "mon";
constexpr const char *kMonPass = "M0nPass9x";

// Runs a shell command; its exit status, and its output in *out.
inline int sh(const std::string &cmd, std::string *out = nullptr) {
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int rc = pclose(p);
  if (out) *out = text;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// ---------------------------------------------------------------------------
// MariaDB

// A test whose own statements go through the MySQL client library opened
// here (the probes themselves poll through their library helper).
class MysqlLibraryTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    std::string why;
    ASSERT_TRUE(vorn_mysql_library(why)) << why;
  }
  void TearDown() override {
    AgentTest::TearDown();
    vorn_mysql_library_end();
  }
};

class MariaDb {
 public:
  // A fresh server; binary log on when it is to be a primary; options
  // (such as "--innodb-page-size=8k") for the data directory and the server.
  explicit MariaDb(int server_id, bool binlog = false, const std::string &options = "")
      : server_({.binary = "/bin/sh",
                 .args = {"-c",
                  "mariadb-install-db --no-defaults --datadir={dir}/data --auth-root-authentication-method=normal "
                  "--user=root " + options + " >{dir}/install.log 2>&1 && exec /usr/sbin/mariadbd --no-defaults "
                  "--datadir={dir}/data --port={port} --bind-address=127.0.0.1 --socket={dir}/mysql.sock --user=root "
                  "--skip-name-resolve --innodb-buffer-pool-size=16M --innodb-log-file-size=8M --server-id=" +
                      std::to_string(server_id) + (binlog ? " --log-bin={dir}/data/bin " : " ") + options},
                 .ready_timeout_ms = 60000,
                 .ready_path = ""}) {}

  bool ready() const { return server_.ready(); }
  int port() const { return server_.port(); }
  std::string socket() const { return server_.file("mysql.sock"); }
  std::string log() const { return server_.log(); }
  PeerServer &server() { return server_; }

  // Runs statements as root through the server's socket; true on success.
  bool root(const std::string &sql, std::string *out = nullptr) const {
    std::string o;
    int rc = sh("mariadb --no-defaults -S " + socket() + " -uroot -B -e \"" + sql + "\"", &o);
    if (out) *out = o;
    if (rc != 0) fprintf(stderr, "mariadb: %s\n", o.c_str());
    return rc == 0;
  }

  // The monitoring user (also on the replicas, through the binary log), a
  // replication user and a table for traffic.
  bool set_up_primary() const {
    char host[256] = "localhost";
    gethostname(host, sizeof host - 1);
    return root(std::string("DROP USER IF EXISTS ''@localhost; DROP USER IF EXISTS ''@'") + host +
                "'; CREATE USER mon@'%' IDENTIFIED BY '" + kMonPass + "'; CREATE USER mon@localhost IDENTIFIED BY '" +
                kMonPass +
                "'; GRANT PROCESS, REPLICATION CLIENT, SLAVE MONITOR ON *.* TO mon@'%', mon@localhost; "
                "CREATE USER repl@'%' IDENTIFIED BY 'r3pl'; GRANT REPLICATION SLAVE ON *.* TO repl@'%'; "
                "CREATE DATABASE t; CREATE TABLE t.a (id INT) ENGINE=InnoDB;");
  }

  // Replicates primary from its first event; waits until the primary's set
  // up (its last statement makes the table) has been applied, so the
  // replica is no longer behind.
  bool replicate(const MariaDb &primary) const {
    if (!root("CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=" + std::to_string(primary.port()) +
              ", MASTER_USER='repl', MASTER_PASSWORD='r3pl', MASTER_USE_GTID=no; START SLAVE;"))
      return false;
    return wait_for("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA='t' AND TABLE_NAME='a'", 1);
  }

  // Waits up to 10 s until sql (as root) gives the number n.
  bool wait_for(const std::string &sql, long n) const {
    for (int i = 0; i < 200; i++) {
      std::string out;
      if (sh("mariadb --no-defaults -S " + socket() + " -uroot -B -N -e \"" + sql + "\"", &out) == 0 &&
          strtol(out.c_str(), nullptr, 10) == n)
        return true;
      usleep(50000);
    }
    return false;
  }

 private:
  PeerServer server_;
};

// ---------------------------------------------------------------------------
// PostgreSQL 15, run as the postgres user (it refuses root); password
// authentication on TCP and on its socket.

inline const passwd *postgres_user() { return getpwnam("postgres"); }

class Postgres {
 public:
  Postgres()
      : server_({.binary = "/bin/sh",
                 .args = {"-c",
                  "echo Sup3rPw > {dir}/pw && /usr/lib/postgresql/15/bin/initdb -D {dir}/data -U postgres "
                  "--auth-local=scram-sha-256 --auth-host=scram-sha-256 --pwfile={dir}/pw >{dir}/initdb.log 2>&1 && "
                  "exec /usr/lib/postgresql/15/bin/postgres -D {dir}/data -k {dir} -p {port} -c "
                  "listen_addresses=127.0.0.1"},
                 .ready_timeout_ms = 60000,
                 .ready_path = "",
                 .uid = postgres_user() ? postgres_user()->pw_uid : 0,
                 .gid = postgres_user() ? postgres_user()->pw_gid : 0}) {}

  bool ready() const { return server_.ready(); }
  int port() const { return server_.port(); }
  const std::string &dir() const { return server_.dir(); }
  std::string log() const { return server_.log(); }

  // psql as the superuser through the socket.
  std::string psql_command(const std::string &sql) const {
    return "PGPASSWORD=Sup3rPw /usr/lib/postgresql/15/bin/psql -X -q -At -h " + dir() + " -p " +
           std::to_string(port()) + " -U postgres -d postgres -c \"" + sql + "\"";
  }
  bool psql(const std::string &sql, std::string *out = nullptr) const {
    std::string o;
    int rc = sh(psql_command(sql), &o);
    if (out) *out = o;
    if (rc != 0) fprintf(stderr, "psql: %s\n", o.c_str());
    return rc == 0;
  }
  // psql left running in the background (until its statement ends or is
  // cancelled).
  bool psql_background(const std::string &sql) const {
    return sh("(" + psql_command(sql) + " >/dev/null 2>&1 &)") == 0;
  }
  // Waits up to 5 s until sql returns a row with a 1.
  bool wait_for(const std::string &sql) const {
    for (int i = 0; i < 100; i++) {
      std::string got;
      if (sh(psql_command(sql), &got) == 0 && got.find('1') != std::string::npos) return true;
      usleep(50000);
    }
    return false;
  }
  bool set_up() const {
    // The port opens before the server takes connections.
    for (int i = 0; i < 300 && sh(psql_command("SELECT 1")) != 0; i++) usleep(50000);
    return psql(std::string("CREATE ROLE mon LOGIN PASSWORD '") + kMonPass + "'; GRANT pg_monitor TO mon;");
  }

 private:
  PeerServer server_;
};

// ---------------------------------------------------------------------------
// searchd with a real-time index and a MySQL-protocol listener.

class Sphinx {
 public:
  Sphinx()
      : server_({.binary = "/bin/sh",
                 .args = {"-c",
                  "printf 'index rt\\n{\\n type = rt\\n path = {dir}/rt\\n rt_field = title\\n rt_attr_uint = gid\\n}\\n"
                  "searchd\\n{\\n listen = 127.0.0.1:{port}:mysql41\\n log = {dir}/searchd.log\\n query_log = "
                  "{dir}/query.log\\n pid_file = {dir}/searchd.pid\\n binlog_path = {dir}\\n}\\n' > "
                  "{dir}/sphinx.conf && exec /usr/bin/searchd --config {dir}/sphinx.conf --nodetach"},
                 .ready_timeout_ms = 30000,
                 .ready_path = ""}) {}

  bool ready() const { return server_.ready(); }
  int port() const { return server_.port(); }
  std::string log() const { return server_.log(); }

 private:
  PeerServer server_;
};
