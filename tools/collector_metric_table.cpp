// The report's sections with their label rules, and the few figures no
// counter kind's field table describes: the report's own header (interval,
// version, custom errors), the container table's element and the custom
// counters' (whose keys are the line's own).
//
// The names, units and HELP texts of every counter kind come from its field
// table (collector_field_names.cpp); the catalog takes a table's rows over
// these whenever both exist.

#include "collector_metrics.h"

namespace vorn_collector {

namespace {

using enum family_type;
using enum element_shape;

constexpr double percent = 0.01;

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

    {"custom", "value", "vorn_custom_value", "The custom command's figure (its growth since the last run for an incremental one).", gauge, 1, ""},
    {"custom", "errors", "vorn_custom_errors", "Errors of the custom command's last run.", gauge, 1, ""},
    {"custom", "interval", "vorn_custom_interval_seconds", "Seconds between two runs of the custom command.", gauge, 1, ""},
};

}  // namespace

const std::vector<section_def> &report_sections() { return sections; }

const std::vector<metric_row> &rows_without_field_tables() { return rows; }

}  // namespace vorn_collector
