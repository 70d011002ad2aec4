// The report's sections, and the figures of the counter kinds whose files
// have no field table yet.
//
// The names, units and HELP texts of every kind with a field table come from
// that table (collector_field_names.cpp); the catalog takes a table's rows
// over these whenever both exist. When a kind's file gains its table, delete
// its rows below. What is left once every kind has one is the report's own
// header (interval, version, custom errors) and the sections' label rules.
//
// Units as these kinds send them (read from each probe's code): most service
// counters per minute; PostgreSQL's connection-state and slow-statement
// figures the change per minute of a level, its background-writer figures
// running totals (counters); container CPU in percent; RabbitMQ disk in GB
// (10^9 bytes) and memory in MB (10^6 bytes).

#include "collector_metrics.h"

namespace vorn_collector {

namespace {

using enum family_type;
using enum element_shape;

constexpr double per_minute = 1.0 / 60.0;
constexpr double percent = 0.01;
constexpr double ms = 0.001;

const std::vector<section_def> sections = {
    {"", plain, "", ""},
    {"cpu", plain, "", ""},
    {"mem", plain, "", ""},
    {"socket", plain, "", ""},
    {"mounts", named, "mountpoint", ""},
    {"disks", named, "device", ""},
    {"net", named, "interface", ""},
    {"docker", named, "container", ""},
    {"memcaches", service, "", "memcached", "memcache"},
    {"beanstalks", service, "", "beanstalkd", "beanstalk"},
    {"redises", service, "", "redis", "redis"},
    {"mysqls", service, "", "mysql", "mysql"},
    {"custom", custom, "", ""},
    {"mycustoms", mixed, "", ""},
    {"Apache", service, "", "apache"},
    {"Nginx", service, "", "nginx"},
    {"FPM", service, "", "php-fpm"},
    {"Elastic", service, "", "elasticsearch"},
    {"Rabbit", service, "", "rabbitmq"},
    {"Sphinx", service, "", "sphinx"},
    {"Mongo", service, "", "mongodb"},
    {"Postgre", service, "", "postgresql"},
};

const std::vector<metric_row> rows = {
    // The report's own header.
    {"", "interval", "vorn_agent_interval_seconds", "Seconds between two reports of the agent.", gauge, 1, ""},
    {"", "version", "vorn_agent_info", "The agent's version; always 1.", gauge, 1, "version"},
    {"", "custom_errors", "vorn_agent_custom_errors", "Errors of the custom commands in the last cycle.", gauge, 1, ""},

    {"docker", "cpu_usage", "vorn_container_cpu_usage_ratio", "CPU time the container used per second (1 = one CPU busy).", gauge, percent, "", true},
    {"docker", "state", "vorn_container_info", "The container's state; always 1.", gauge, 1, "state"},

    {"memcaches", "get", "vorn_memcached_gets_per_second", "Get commands per second.", gauge, per_minute, ""},
    {"memcaches", "set", "vorn_memcached_sets_per_second", "Set commands per second.", gauge, per_minute, ""},
    {"memcaches", "hits", "vorn_memcached_get_hits_per_second", "Gets that found their key, per second.", gauge, per_minute, ""},
    {"memcaches", "misses", "vorn_memcached_get_misses_per_second", "Gets that missed, per second.", gauge, per_minute, ""},
    {"memcaches", "evictions", "vorn_memcached_evictions_per_second", "Items evicted to free memory, per second.", gauge, per_minute, ""},
    {"memcaches", "read", "vorn_memcached_read_bytes_per_second", "Bytes read from clients per second.", gauge, per_minute, ""},
    {"memcaches", "write", "vorn_memcached_written_bytes_per_second", "Bytes sent to clients per second.", gauge, per_minute, ""},
    {"memcaches", "connections", "vorn_memcached_connections", "Open connections.", gauge, 1, ""},
    {"memcaches", "bytes", "vorn_memcached_used_bytes", "Bytes the items take.", gauge, 1, ""},
    {"memcaches", "max_bytes", "vorn_memcached_limit_bytes", "Bytes the server may use for items.", gauge, 1, ""},

    {"beanstalks", "put", "vorn_beanstalkd_puts_per_second", "Put commands per second.", gauge, per_minute, ""},
    {"beanstalks", "cdelete", "vorn_beanstalkd_deletes_per_second", "Delete commands per second.", gauge, per_minute, ""},
    {"beanstalks", "timeout", "vorn_beanstalkd_job_timeouts_per_second", "Jobs timed out per second.", gauge, per_minute, ""},
    {"beanstalks", "uptime", "vorn_beanstalkd_uptime_seconds", "Seconds since the server started.", gauge, 1, ""},
    {"beanstalks", "connections", "vorn_beanstalkd_connections", "Open connections.", gauge, 1, ""},

    {"mysqls", "select", "vorn_mysql_selects_per_second", "SELECT statements per second.", gauge, per_minute, ""},
    {"mysqls", "insert", "vorn_mysql_inserts_per_second", "INSERT statements per second.", gauge, per_minute, ""},
    {"mysqls", "update", "vorn_mysql_updates_per_second", "UPDATE statements per second.", gauge, per_minute, ""},
    {"mysqls", "delete", "vorn_mysql_deletes_per_second", "DELETE statements per second.", gauge, per_minute, ""},
    {"mysqls", "aborted", "vorn_mysql_aborted_connects_per_second", "Failed connection attempts per second.", gauge, per_minute, ""},
    {"mysqls", "slow", "vorn_mysql_slow_queries_per_second", "Slow queries per second.", gauge, per_minute, ""},
    {"mysqls", "innodb_pool", "vorn_mysql_innodb_buffer_pool_data_bytes", "InnoDB buffer pool pages holding data, in bytes.", gauge, 1, ""},
    {"mysqls", "innodb_free", "vorn_mysql_innodb_buffer_pool_free_bytes", "InnoDB buffer pool pages free, in bytes.", gauge, 1, ""},
    {"mysqls", "innodb_read", "vorn_mysql_innodb_rows_read_per_second", "InnoDB rows read per second.", gauge, per_minute, ""},
    {"mysqls", "innodb_ins", "vorn_mysql_innodb_rows_inserted_per_second", "InnoDB rows inserted per second.", gauge, per_minute, ""},
    {"mysqls", "innodb_updated", "vorn_mysql_innodb_rows_updated_per_second", "InnoDB rows updated per second.", gauge, per_minute, ""},
    {"mysqls", "innodb_del", "vorn_mysql_innodb_rows_deleted_per_second", "InnoDB rows deleted per second.", gauge, per_minute, ""},
    {"mysqls", "slave_running", "vorn_mysql_replica_running", "1 when both replication threads run.", gauge, 1, ""},
    {"mysqls", "behind_master", "vorn_mysql_replica_lag_seconds", "Seconds the replica is behind its source.", gauge, 1, ""},
    {"mysqls", "uptime", "vorn_mysql_uptime_seconds", "Seconds since the server started.", gauge, 1, ""},
    {"mysqls", "restarted", "vorn_mysql_restarted", "1 in the first report after the server restarted.", gauge, 1, ""},

    {"custom", "value", "vorn_custom_value", "The custom command's figure (its growth since the last run for an incremental one).", gauge, 1, ""},
    {"custom", "errors", "vorn_custom_errors", "Errors of the custom command's last run.", gauge, 1, ""},
    {"custom", "interval", "vorn_custom_interval_seconds", "Seconds between two runs of the custom command.", gauge, 1, ""},

    {"Apache", "bW", "vorn_apache_busy_workers", "Workers serving requests.", gauge, 1, ""},
    {"Apache", "iW", "vorn_apache_idle_workers", "Idle workers.", gauge, 1, ""},
    {"Apache", "tA", "vorn_apache_requests_per_second", "Requests served per second.", gauge, 1, ""},
    {"Apache", "sc_W", "vorn_apache_scoreboard_waiting", "Scoreboard slots waiting for a connection.", gauge, 1, ""},
    {"Apache", "sc_R", "vorn_apache_scoreboard_reading", "Scoreboard slots reading a request.", gauge, 1, ""},
    {"Apache", "sc_K", "vorn_apache_scoreboard_keepalive", "Scoreboard slots in keep-alive.", gauge, 1, ""},
    {"Apache", "sc_I", "vorn_apache_scoreboard_idle_cleanup", "Scoreboard slots cleaning up idle workers.", gauge, 1, ""},
    {"Apache", "sc_D", "vorn_apache_scoreboard_dns", "Scoreboard slots looking up names.", gauge, 1, ""},
    {"Apache", "sc_F", "vorn_apache_scoreboard_finishing", "Scoreboard slots finishing gracefully.", gauge, 1, ""},
    {"Apache", "sc_C", "vorn_apache_scoreboard_closing", "Scoreboard slots closing connections.", gauge, 1, ""},
    {"Apache", "sc_L", "vorn_apache_scoreboard_logging", "Scoreboard slots logging.", gauge, 1, ""},

    {"Nginx", "rps", "vorn_nginx_requests_per_second", "Requests served per second.", gauge, 1, ""},
    {"Nginx", "active", "vorn_nginx_connections_active", "Open client connections.", gauge, 1, ""},
    {"Nginx", "reading", "vorn_nginx_connections_reading", "Connections reading a request.", gauge, 1, ""},
    {"Nginx", "writing", "vorn_nginx_connections_writing", "Connections writing a response.", gauge, 1, ""},
    {"Nginx", "keepalive", "vorn_nginx_connections_waiting", "Idle keep-alive connections.", gauge, 1, ""},

    {"FPM", "accepted", "vorn_fpm_accepted_connections_per_second", "Connections the pool accepted per second.", gauge, 1, ""},
    {"FPM", "active", "vorn_fpm_active_processes", "Processes serving a request.", gauge, 1, ""},
    {"FPM", "idle", "vorn_fpm_idle_processes", "Idle processes.", gauge, 1, ""},
    {"FPM", "total", "vorn_fpm_processes", "Processes of the pool.", gauge, 1, ""},
    {"FPM", "lqueue", "vorn_fpm_listen_queue", "Requests waiting for a free process.", gauge, 1, ""},
    {"FPM", "max_children", "vorn_fpm_max_children_reached_total", "Times the pool reached its process limit.", counter, 1, ""},

    {"Elastic", "node_queue_size", "vorn_elasticsearch_thread_pool_queue", "Tasks queued in all thread pools of the node.", gauge, 1, ""},
    {"Elastic", "node_active_size", "vorn_elasticsearch_thread_pool_active", "Active threads in all thread pools of the node.", gauge, 1, ""},
    {"Elastic", "threads_search_queue", "vorn_elasticsearch_search_queue", "Tasks queued in the search thread pool.", gauge, 1, ""},
    {"Elastic", "threads_search_active", "vorn_elasticsearch_search_active", "Active threads of the search thread pool.", gauge, 1, ""},
    {"Elastic", "status", "vorn_elasticsearch_cluster_status", "Cluster health: 3 green, 2 yellow, 1 red, 0 unknown.", gauge, 1, ""},
    {"Elastic", "initializing_shards", "vorn_elasticsearch_initializing_shards", "Shards being initialized.", gauge, 1, ""},
    {"Elastic", "relocating_shards", "vorn_elasticsearch_relocating_shards", "Shards being relocated.", gauge, 1, ""},
    {"Elastic", "unassigned_shards", "vorn_elasticsearch_unassigned_shards", "Shards not assigned to a node.", gauge, 1, ""},

    {"Rabbit", "running", "vorn_rabbitmq_running", "1 when the node runs.", gauge, 1, ""},
    {"Rabbit", "processors", "vorn_rabbitmq_processors", "Processors the node sees.", gauge, 1, ""},
    {"Rabbit", "fd_used", "vorn_rabbitmq_file_descriptors", "File descriptors the node uses.", gauge, 1, ""},
    {"Rabbit", "fd_total", "vorn_rabbitmq_file_descriptors_limit", "File descriptors the node may use.", gauge, 1, ""},
    {"Rabbit", "disk_free", "vorn_rabbitmq_disk_free_bytes", "Free disk space where the node keeps its data.", gauge, 1e9, ""},
    {"Rabbit", "disk_free_limit", "vorn_rabbitmq_disk_free_limit_bytes", "Free disk space below which publishers are blocked.", gauge, 1e9, ""},
    {"Rabbit", "disk_left", "vorn_rabbitmq_disk_free_above_limit_bytes", "Free disk space above the limit.", gauge, 1e9, ""},
    {"Rabbit", "mem_used", "vorn_rabbitmq_memory_used_bytes", "Memory the node uses.", gauge, 1e6, ""},
    {"Rabbit", "mem_limit", "vorn_rabbitmq_memory_limit_bytes", "Memory above which publishers are blocked.", gauge, 1e6, ""},
    {"Rabbit", "mem_left", "vorn_rabbitmq_memory_below_limit_bytes", "Memory left below the limit.", gauge, 1e6, ""},
    {"Rabbit", "mem_used_perc", "vorn_rabbitmq_memory_used_ratio", "Memory used as a share of the limit.", gauge, percent, ""},
    {"Rabbit", "proc_used", "vorn_rabbitmq_processes", "Erlang processes.", gauge, 1, ""},
    {"Rabbit", "proc_total", "vorn_rabbitmq_processes_limit", "Erlang processes the node may run.", gauge, 1, ""},
    {"Rabbit", "proc_used_perc", "vorn_rabbitmq_processes_used_ratio", "Erlang processes as a share of the limit.", gauge, percent, ""},
    {"Rabbit", "queues_count", "vorn_rabbitmq_queues", "Queues.", gauge, 1, ""},
    {"Rabbit", "queues_sum_len", "vorn_rabbitmq_queued_messages", "Messages in all queues.", gauge, 1, ""},

    {"Sphinx", "C", "vorn_sphinx_connections_per_second", "Connections per second.", gauge, per_minute, ""},
    {"Sphinx", "C_S", "vorn_sphinx_search_commands_per_second", "Search commands per second.", gauge, per_minute, ""},
    {"Sphinx", "C_U", "vorn_sphinx_update_commands_per_second", "Update commands per second.", gauge, per_minute, ""},
    {"Sphinx", "Q", "vorn_sphinx_queries_per_second", "Queries per second.", gauge, per_minute, ""},
    {"Sphinx", "Q_W", "vorn_sphinx_query_time_ratio", "Seconds spent in queries per second.", gauge, per_minute, ""},

    {"Mongo", "EI_HUB", "vorn_mongodb_heap_usage_bytes", "Heap the server uses.", gauge, 1, ""},
    {"Mongo", "C_C", "vorn_mongodb_connections", "Open client connections.", gauge, 1, ""},
    {"Mongo", "BF_A", "vorn_mongodb_background_flush_average_seconds", "Average time of a background flush.", gauge, ms, ""},
    {"Mongo", "AC_R", "vorn_mongodb_active_readers", "Clients reading.", gauge, 1, ""},
    {"Mongo", "AC_W", "vorn_mongodb_active_writers", "Clients writing.", gauge, 1, ""},
    {"Mongo", "OC_I", "vorn_mongodb_inserts_per_second", "Inserts per second.", gauge, per_minute, ""},
    {"Mongo", "OC_Q", "vorn_mongodb_queries_per_second", "Queries per second.", gauge, per_minute, ""},
    {"Mongo", "OC_U", "vorn_mongodb_updates_per_second", "Updates per second.", gauge, per_minute, ""},
    {"Mongo", "OC_D", "vorn_mongodb_deletes_per_second", "Deletes per second.", gauge, per_minute, ""},
    {"Mongo", "OC_GM", "vorn_mongodb_getmores_per_second", "Getmore operations per second.", gauge, per_minute, ""},
    {"Mongo", "OC_C", "vorn_mongodb_commands_per_second", "Commands per second.", gauge, per_minute, ""},
    {"Mongo", "OCR_I", "vorn_mongodb_replicated_inserts_per_second", "Replicated inserts per second.", gauge, per_minute, ""},
    {"Mongo", "OCR_Q", "vorn_mongodb_replicated_queries_per_second", "Replicated queries per second.", gauge, per_minute, ""},
    {"Mongo", "OCR_U", "vorn_mongodb_replicated_updates_per_second", "Replicated updates per second.", gauge, per_minute, ""},
    {"Mongo", "OCR_D", "vorn_mongodb_replicated_deletes_per_second", "Replicated deletes per second.", gauge, per_minute, ""},
    {"Mongo", "OCR_GM", "vorn_mongodb_replicated_getmores_per_second", "Replicated getmore operations per second.", gauge, per_minute, ""},
    {"Mongo", "OCR_C", "vorn_mongodb_replicated_commands_per_second", "Replicated commands per second.", gauge, per_minute, ""},
    {"Mongo", "REPL_R", "vorn_mongodb_replica_state", "Replica set member state (1 primary, 2 secondary, 3 master without a set).", gauge, 1, ""},
    {"Mongo", "REPL_V", "vorn_mongodb_replica_set_version", "Version of the replica set configuration.", gauge, 1, ""},
    {"Mongo", "REPL_BP", "vorn_mongodb_replica_lag_seconds", "Seconds this secondary is behind the primary.", gauge, 1, ""},
    {"Mongo", "Ca_RI", "vorn_mongodb_cache_pages_read_per_second", "Pages read into the cache per second.", gauge, per_minute, ""},
    {"Mongo", "Ca_WF", "vorn_mongodb_cache_pages_written_per_second", "Pages written from the cache per second.", gauge, per_minute, ""},

    {"Postgre", "cmtd", "vorn_postgresql_commits_per_second", "Transactions committed per second.", gauge, per_minute, ""},
    {"Postgre", "rolbck", "vorn_postgresql_rollbacks_per_second", "Transactions rolled back per second.", gauge, per_minute, ""},
    {"Postgre", "all_con", "vorn_postgresql_connections", "Client connections.", gauge, 1, ""},
    {"Postgre", "actv_con", "vorn_postgresql_active_connections_change_per_second", "Change per second of the connections running a statement.", gauge, per_minute, ""},
    {"Postgre", "idle_con", "vorn_postgresql_idle_connections_change_per_second", "Change per second of the idle connections.", gauge, per_minute, ""},
    {"Postgre", "i_in_tr_con", "vorn_postgresql_idle_in_transaction_connections_change_per_second", "Change per second of the connections idle in a transaction.", gauge, per_minute, ""},
    {"Postgre", "lock_con", "vorn_postgresql_lock_waiting_connections_change_per_second", "Change per second of the connections waiting for a lock.", gauge, per_minute, ""},
    {"Postgre", "slo_all", "vorn_postgresql_slow_statements_change_per_second", "Change per second of the statements running longer than the threshold.", gauge, per_minute, ""},
    {"Postgre", "slo_dml", "vorn_postgresql_slow_dml_statements_change_per_second", "Change per second of the slow INSERT, UPDATE and DELETE statements.", gauge, per_minute, ""},
    {"Postgre", "slo_sel", "vorn_postgresql_slow_select_statements_change_per_second", "Change per second of the slow SELECT statements.", gauge, per_minute, ""},
    {"Postgre", "chk_t", "vorn_postgresql_checkpoints_timed_total", "Scheduled checkpoints since the statistics were reset.", counter, 1, ""},
    {"Postgre", "chk_seg", "vorn_postgresql_checkpoints_requested_total", "Requested checkpoints since the statistics were reset.", counter, 1, ""},
    {"Postgre", "buf_chk", "vorn_postgresql_buffers_checkpoint_total", "Buffers written during checkpoints.", counter, 1, ""},
    {"Postgre", "buf_clean", "vorn_postgresql_buffers_clean_total", "Buffers written by the background writer.", counter, 1, ""},
    {"Postgre", "maxw_clean", "vorn_postgresql_maxwritten_clean_total", "Times the background writer stopped at its limit.", counter, 1, ""},
    {"Postgre", "buf_b", "vorn_postgresql_buffers_backend_total", "Buffers written by backends.", counter, 1, ""},
    {"Postgre", "buf_b_fsync", "vorn_postgresql_buffers_backend_fsync_total", "Times a backend had to fsync itself.", counter, 1, ""},
    {"Postgre", "buf_alloc", "vorn_postgresql_buffers_alloc_total", "Buffers allocated.", counter, 1, ""},
};

}  // namespace

const std::vector<section_def> &report_sections() { return sections; }

const std::vector<metric_row> &rows_without_field_tables() { return rows; }

}  // namespace vorn_collector
