#include "vorn_config.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include "vorn_file.h"
#include "vorn_log.h"
#include "vorn_parse.h"
#include "vorn_registry.h"
#include "vorn_text.h"
#include "vorn_version.h"

vorn_config config;

static constexpr const char *default_path_masks[] = {"/dev/shm", "/run/lock",    "/run/shm",
                                                     "/run",     "/dev",         "/proc/sys",
                                                     "/lib/init/rw", "/boot/efi", "/run/user/*"};

int init_config() {
  memset(&config, 0, sizeof config);
  vorn_copy(config.configFile, "/etc/vorn.conf");
  vorn_copy(config.extConfigPattern, "/etc/vorn.d/*.conf");
  config.interval = 15;
  config.proto = 17;
  config.port = 8641;
  for (const char *mask : default_path_masks)
    vorn_copy(config.path_exclude_masks[config.path_exclude_masks_count++], mask);
  config.custom_counters_delimiter = 4;
  config.custom_default_uid = 65534;
  config.custom_default_gid = 65534;
  config.custom_default_timeout = 5;
  config.counter_tcp_to = 2;
  config.server_tcp_to = 4;
  config.mysql_write_to = 3;
  config.mysql_read_to = 3;
  config.mysql_connect_to = 10;
  vorn_copy(config.mysql_lib, "libmysqlclient.so");
  vorn_copy(config.postgre_lib, "libpq.so");
  vorn_copy(config.slow_query_sec, "100");
  config.apacheSlashed = 1;
  config.test_interval = 1;
  config.uptime_at_startup = get_uptime();
  return 0;
}

long get_uptime() {
  struct sysinfo info;
  int rc = sysinfo(&info);
  if (rc != 0) {
    printf("error in sysinfo() = %d\n", rc);
    return 0;
  }
  return info.uptime;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int parse_uuid(const char *uuid, key_t *key) {
  // Five hexadecimal groups separated by single hyphens; a group too large
  // for 32 bits saturates to all bits set. Text after the fifth group is
  // not looked at.
  std::string_view s(uuid ? uuid : "");
  uint32_t groups[5] = {};
  int converted = 0;
  size_t pos = 0;
  for (int g = 0; g < 5; g++) {
    if (g > 0) {
      if (pos >= s.size() || s[pos] != '-') break;
      pos++;
    }
    uint64_t v = 0;
    size_t start = pos;
    while (pos < s.size() && hex_digit(s[pos]) >= 0) {
      if (v <= 0xFFFFFFFFULL) v = v * 16 + hex_digit(s[pos]);
      pos++;
    }
    if (pos == start) break;
    groups[g] = v > 0xFFFFFFFFULL ? 0xFFFFFFFFU : (uint32_t)v;
    converted++;
  }
  uint32_t k = 0;
  for (uint32_t v : groups) k ^= v;
  *key = (key_t)k;
  return converted == 5;
}

int is_valid_int(const char *str) {
  if (!str) return 0;
  if (*str == '-') str++;
  if (!*str) return 0;
  for (; *str; str++)
    if (*str < '0' || *str > '9') return 0;
  return 1;
}

int in_excludelist(const char *needle, const char (*haystack)[256], int size) {
  std::string_view n(needle);
  for (int i = 0; i < size; i++) {
    std::string_view mask(haystack[i], strnlen(haystack[i], 256));
    if (mask.size() >= 2 && mask.back() == '*') {
      if (n.starts_with(mask.substr(0, mask.size() - 1))) return 1;
    } else if (n == mask) {
      return 1;
    }
  }
  return 0;
}

// The password of a credentials word "<user>:<password>@<host>" (a
// backslash keeps the next '@' or ':' in the user or password); empty when
// the word holds none.
namespace {
struct span {
  size_t at = 0, len = 0;
};
span password_in(std::string_view word) {
  size_t at = std::string_view::npos;
  for (size_t i = 0; i < word.size(); i++) {
    if (word[i] == '\\') {
      i++;
    } else if (word[i] == '@') {
      at = i;
    }
  }
  if (at == std::string_view::npos) return {};
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < at; i++) {
    if (word[i] == '\\') {
      i++;
    } else if (word[i] == ':') {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos || colon + 1 >= at) return {};
  return {colon + 1, at - colon - 1};
}

// Calls f(offset, word) for each blank-separated word of text.
template <typename F>
void each_word(std::string_view text, F f) {
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && vorn_is_blank(text[i])) i++;
    size_t e = i;
    while (e < text.size() && !vorn_is_blank(text[e])) e++;
    if (e > i) f(i, text.substr(i, e - i));
    i = e;
  }
}
}  // namespace

bool vorn_has_password(std::string_view text) {
  bool found = false;
  each_word(text, [&](size_t, std::string_view w) { found = found || password_in(w).len > 0; });
  return found;
}

std::string vorn_mask_passwords(std::string_view text) {
  std::string out;
  size_t done = 0;
  each_word(text, [&](size_t at, std::string_view w) {
    span p = password_in(w);
    if (!p.len) return;
    out.append(text.substr(done, at + p.at - done));
    out += "***";
    done = at + p.at + p.len;
  });
  out.append(text.substr(done));
  return out;
}

// ---------------------------------------------------------------------------
// Configuration files

namespace {

// One line split into its first two blank-separated words; each word is cut
// to 255 characters. file and line say where it was read.
struct line_ctx {
  const char *line;
  char key[256];
  char value[256];
  int32_t file;
  int32_t number;
  std::string_view whole_value;  // the value word as written, however long
};

// Whether the value fits a field of cap bytes; a value that does not is
// never cut into another meaning: the line is left out with an error.
bool value_fits(const line_ctx &c, size_t cap) {
  if (c.whole_value.size() < cap) return true;
  vorn_log(vorn_prio::error, "ERROR: %s:%d: the value of '%s' is longer than %zu characters; line left out",
           vorn_config_file_name(c.file), (int)c.number, c.key, cap - 1);
  return false;
}

// A text setting: the value word into its field, when it fits.
template <typename Char, size_t N>
int set_text(const line_ctx &c, Char (&field)[N]) {
  if (value_fits(c, N)) vorn_copy(field, c.value);
  return 0;
}

long number(const char *v) { return strtol(v, nullptr, 10); }

// The line from its nth character on (the first character counts as the
// first); empty when the line is shorter.
const char *line_from(const char *line, size_t n) {
  size_t len = strlen(line);
  return line + (n - 1 <= len ? n - 1 : len);
}

std::vector<vorn_left_out> left_out;
// Whether the file being read holds a secret or a password.
bool file_has_secret = false;

// A service line: a new counter of its kind in the kind's group; a line the
// kind cannot use is left out with an error that says where and why.
int register_service(const line_ctx &c, const vorn_kind &k) {
  std::string text = k.text_prefix ? k.text_prefix : "";
  text += k.text_from == 0 ? c.value : line_from(c.line, k.text_from);
  std::string why;
  if (text.size() >= sizeof(vorn_mycustom_counter::cfg_string))
    why = "the line is longer than " + std::to_string(sizeof(vorn_mycustom_counter::cfg_string) - 1) + " characters";
  if (!why.empty() || (k.check && !k.check(text.c_str(), why))) {
    vorn_log(vorn_prio::error, "ERROR: %s:%d: %s line left out: %s; the form is: %s", vorn_config_file_name(c.file),
             (int)c.number, k.name, why.c_str(), k.form ? k.form : k.key);
    left_out.push_back({&k, c.key, c.file, c.number, why});
    return 0;
  }
  if (vorn_has_password(text)) file_has_secret = true;
  vorn_mycustom_counter *slot = vorn_stats_add(stats, k.group);
  if (!slot) {
    printf("ERROR: too many '%s' lines (at most %u of this kind), line ignored\n", c.key,
           vorn_stats_group(stats, k.group).capacity);
    return 0;
  }
  slot->kind = &k;
  vorn_counter_set(slot, text.c_str(), k.ops ? *k.ops : vorn_counter_ops{});
  slot->conf_file = c.file;
  slot->conf_line = c.number;
  if (k.flag) *k.flag = 1;
  return 0;
}

template <size_t N>
int append_mask(const line_ctx &c, char (&list)[N][256], int32_t &count) {
  if (count < (int32_t)N && value_fits(c, 256)) vorn_copy(list[count++], c.value);
  return 0;
}

int set_interval(const line_ctx &c) {
  long v = number(c.value);
  if (v < 1 || v > INT32_MAX) {
    printf("ERROR: interval must be a whole number of seconds, at least 1 (got '%s')\n", c.value);
    return 1;
  }
  config.interval = (uint32_t)v;
  return 0;
}

// The slow-statement threshold goes into SQL text: only a number of
// seconds ("30", "0.5") is taken.
int set_slow_query_sec(const line_ctx &c) {
  std::string_view v(c.value);
  size_t dot = v.find('.');
  std::string_view whole = v.substr(0, dot), part = dot == std::string_view::npos ? "" : v.substr(dot + 1);
  auto digits = [](std::string_view w) { return w.find_first_not_of("0123456789") == std::string_view::npos; };
  bool ok = !whole.empty() && digits(whole) && digits(part) && (dot == std::string_view::npos || !part.empty()) &&
            v.size() < sizeof config.slow_query_sec;
  if (!ok) {
    printf("ERROR: slow_query_sec must be a number of seconds, such as 30 or 0.5 (got '%s')\n", c.value);
    return 1;
  }
  vorn_copy(config.slow_query_sec, v);
  return 0;
}

int set_docker_sock(const line_ctx &c) {
  const char *from = line_from(c.line, 13);
  size_t len = strcspn(from, "\n");
  free(config.docker_sock_path);
  config.docker_sock_path = strndup(from, len);
  if (config.docker_sock_path) printf("Docker socket '%s'\n", config.docker_sock_path);
  return 0;
}

// The user or group custom commands run as by default; a value that is not
// a whole number is refused and the earlier one (unprivileged unless 0 was
// written) stays.
int set_custom_id(const line_ctx &c, int32_t &field) {
  if (!vorn_parse_id(c.value, &field))
    printf("ERROR: %s '%s' is not a whole number from 0 to %d, keeping %d\n", c.key, c.value, INT32_MAX, field);
  return 0;
}

struct key_row {
  const char *key;
  bool prefix;
  int (*apply)(const line_ctx &);
};

constexpr key_row key_table[] = {
    {"id", false,
     [](const line_ctx &c) {
       config.id = (uint32_t)number(c.value);
       config.shm_key = (key_t)config.id;
       return 0;
     }},
    {"uuid", false,
     [](const line_ctx &c) {
       if (!value_fits(c, sizeof config.uuid)) return 0;
       vorn_copy(config.uuid, c.value);
       if (!parse_uuid(config.uuid, &config.shm_key)) {
         printf("ERROR: UUID must be in aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee format\n");
         return 1;
       }
       return 0;
     }},
    {"server_name", false, [](const line_ctx &c) { return set_text(c, config.server_name); }},
    {"project_name", false, [](const line_ctx &c) { return set_text(c, config.project_name); }},
    {"project_secret", false,
     [](const line_ctx &c) {
       file_has_secret = file_has_secret || c.value[0];
       return set_text(c, config.project_secret);
     }},
    {"proto", false,
     [](const line_ctx &c) {
       if (strcmp(c.value, "tcp") == 0) config.proto = 6;
       return 0;
     }},
    {"address", false, [](const line_ctx &c) { return set_text(c, config.defaultServerIp); }},
    {"domain", false, [](const line_ctx &c) { return set_text(c, config.serverName); }},
    {"interval", false, set_interval},
    {"port", false, [](const line_ctx &c) { return config.port = (int32_t)number(c.value), 0; }},
    {"nameserver", false,
     [](const line_ctx &c) { return append_mask(c, config.dns_servers, config.dns_servers_count); }},
    {"secret", false,
     [](const line_ctx &c) {
       file_has_secret = file_has_secret || c.value[0];
       return set_text(c, config.secret);
     }},
    {"mem_slab_as_cached", false,
     [](const line_ctx &c) { return config.mem_slab_as_cached = number(c.value) > 0 ? 1 : 0, 0; }},
    {"mysql_connect_to", false,
     [](const line_ctx &c) { return config.mysql_connect_to = (int32_t)number(c.value), 0; }},
    {"mysql_read_to", false, [](const line_ctx &c) { return config.mysql_read_to = (int32_t)number(c.value), 0; }},
    {"mysql_write_to", false,
     [](const line_ctx &c) { return config.mysql_write_to = (int32_t)number(c.value), 0; }},
    {"server_tcp_to", false, [](const line_ctx &c) { return config.server_tcp_to = (int32_t)number(c.value), 0; }},
    {"counter_tcp_to", false,
     [](const line_ctx &c) { return config.counter_tcp_to = (int32_t)number(c.value), 0; }},
    {"slow_query_sec", false, set_slow_query_sec},
    {"custom_counters_delimiter", true,
     [](const line_ctx &c) { return config.custom_counters_delimiter = (int32_t)number(c.value), 0; }},
    {"custom_uid", true, [](const line_ctx &c) { return set_custom_id(c, config.custom_default_uid); }},
    {"custom_gid", true, [](const line_ctx &c) { return set_custom_id(c, config.custom_default_gid); }},
    {"mysql_lib", false, [](const line_ctx &c) { return set_text(c, config.mysql_lib); }},
    {"docker_sock", false, set_docker_sock},
    {"slashedApache", false, [](const line_ctx &c) { return config.apacheSlashed = (int32_t)number(c.value), 0; }},
    {"postgre_lib", false, [](const line_ctx &c) { return set_text(c, config.postgre_lib); }},
    {"exclude_tmpfs", false, [](const line_ctx &c) { return config.exclude_tmpfs = (int32_t)number(c.value), 0; }},
    {"exclude_mount", false,
     [](const line_ctx &c) {
       return append_mask(c, config.path_exclude_masks, config.path_exclude_masks_count);
     }},
    {"exclude_interfaces", false,
     [](const line_ctx &c) {
       return append_mask(c, config.interface_exclude_masks, config.interface_exclude_masks_count);
     }},
};

// Edits (insertions, deletions, replacements, swaps of neighbours) that
// turn a into b.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); i++)
    for (size_t j = 1; j <= b.size(); j++) {
      size_t sub = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, sub});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The known key nearest to an unknown one, as a user writes it ("redis_<id>"
// for a key that names a counter), or empty when none is near.
std::string nearest_key(std::string_view key) {
  std::string best;
  size_t best_d = key.size() / 3 + 1;
  auto consider = [&](std::string_view known, bool prefix, const char *shown) {
    // Lengths this far apart are at least that many edits apart.
    size_t apart = key.size() > known.size() ? key.size() - known.size() : known.size() - key.size();
    size_t d = apart >= best_d ? apart : edit_distance(key, known);
    // A prefix key is compared with as much of the key as it is long.
    if (prefix)
      for (size_t n = known.size() > 2 ? known.size() - 2 : 0; n <= known.size() + 2 && n <= key.size(); n++)
        d = std::min(d, edit_distance(key.substr(0, n), known));
    if (d < best_d) {
      best_d = d;
      best = shown;
    }
  };
  for (const key_row &row : key_table) consider(row.key, row.prefix, row.key);
  for (const vorn_kind_entry *e = vorn_kinds(); e; e = e->next) {
    const vorn_kind &k = *e->kind;
    if (!k.key) continue;
    std::string shown = k.form ? std::string(k.form).substr(0, std::string_view(k.form).find(' ')) : k.key;
    consider(k.key, k.key_is_prefix, shown.c_str());
  }
  return best;
}

// Applies one line: a setting, else a service line of the kind its key
// names; non-zero rejects the file. A key that is neither is said, with the
// known key nearest to it; a comment or a blank line is not.
int apply_line(const char *line, int32_t file, int32_t number) {
  line_ctx c{line, {}, {}, file, number, {}};
  std::string_view rest(line);
  vorn_copy(c.key, vorn_next_word(rest));
  c.whole_value = vorn_next_word(rest);
  vorn_copy(c.value, c.whole_value);
  std::string_view key(c.key);
  for (const key_row &row : key_table) {
    if (row.prefix ? key.starts_with(row.key) : key == row.key) return row.apply(c);
  }
  if (const vorn_kind *k = vorn_kind_for_key(key)) return register_service(c, *k);
  if (key.empty() || key.starts_with("#")) return 0;
  std::string near = nearest_key(key);
  std::string text = vorn_printable(key);
  if (near.empty())
    vorn_log(vorn_prio::warning, "WARNING: unknown key '%s' at %s:%d, line ignored", text.c_str(),
             vorn_config_file_name(file), (int)number);
  else
    vorn_log(vorn_prio::warning, "WARNING: unknown key '%s' at %s:%d, line ignored; did you mean '%s'?", text.c_str(),
             vorn_config_file_name(file), (int)number, near.c_str());
  return 0;
}

int check_identity() {
  if (config.id != 0) return 0;
  if (config.uuid[0] == '\0') {
    printf("ERROR: set server id or uuid!\n");
    return 1;
  }
  if (strlen(config.uuid) != 36) {
    printf("ERROR: UUID must be in aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee format\n");
    return 1;
  }
  int rejected = 0;
  if (config.server_name[0] == '\0') {
    printf("ERROR: When using server UUID instead of ID, 'server_name' must be specified\n");
    rejected = 1;
  }
  if (config.project_name[0] == '\0') {
    printf("ERROR: When using server UUID instead of ID, 'project_name' must be specified\n");
    rejected = 1;
  }
  return rejected;
}

struct glob_owner {
  glob_t g{};
  ~glob_owner() { globfree(&g); }
};

}  // namespace

namespace {

constexpr off_t config_file_cap = 1 << 20;

enum class file_check { ok, missing, not_regular, too_large };

const char *why_skipped(file_check c) {
  return c == file_check::not_regular ? "not a regular file" : "larger than 1 MiB";
}

// Reads a configuration file whole. Only a regular file is read (a FIFO
// would hang the start, a device might never end), and at most 1 MiB.
file_check read_config_text(const char *path, std::string &out) {
  out.clear();
  vorn_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return file_check::missing;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return file_check::not_regular;
  if (st.st_size > config_file_cap) return file_check::too_large;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() + (size_t)n > (size_t)config_file_cap) return file_check::too_large;
    out.append(buf, (size_t)n);
  }
  return file_check::ok;
}

// What a name the glob matched is, without opening it.
file_check check_config_name(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return file_check::missing;
  if (!S_ISREG(st.st_mode)) return file_check::not_regular;
  return st.st_size > config_file_cap ? file_check::too_large : file_check::ok;
}

}  // namespace

namespace {
// The file being read: 0 the main file, 1 + i the extra file i.
int32_t reading_file = 0;

// A file holds a secret or a password: like ssh with a loose key file, say
// so when its group or everyone may read it. The agent still starts.
void warn_readable_secret(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return;
  if (st.st_mode & (S_IRGRP | S_IROTH))
    vorn_log(vorn_prio::warning, "WARNING: %s is readable by others and holds a secret or a password; chmod 600 it",
             path);
}
}  // namespace

const std::vector<vorn_left_out> &vorn_config_left_out() { return left_out; }

const char *vorn_config_file_name(int32_t index) {
  if (index == 0) return config.configFile;
  if (index > 0 && index <= config.extConfigCount && config.extConfigFiles[index - 1]) return config.extConfigFiles[index - 1];
  return "?";
}

int parse_config_file(const char *full_file_path) {
  if (config.debug) printf("Reading config file %s\n", full_file_path);
  std::string text;
  file_check rc = read_config_text(full_file_path, text);
  if (rc == file_check::missing) {
    printf("Config file %s not found!\n", full_file_path);
    return 1;
  }
  if (rc != file_check::ok) {
    printf("ERROR: config file %s is %s\n", full_file_path, why_skipped(rc));
    return 1;
  }
  config.mem_slab_as_cached = 0;
  file_has_secret = false;
  // Whole lines, however long: the tail of a long comment is never read as
  // a line of its own. Each line keeps its line feed.
  std::string line;
  int32_t number = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    line.assign(text, pos, end - pos);
    pos = end;
    if (apply_line(line.c_str(), reading_file, ++number)) return 1;
  }
  if (file_has_secret) warn_readable_secret(full_file_path);
  return check_identity();
}

int parse_config() {
  config.id = 0;
  left_out.clear();
  config.extConfigCount = 0;
  reading_file = 0;
  int rc = parse_config_file(config.configFile);
  if (rc) return rc;
  glob_owner files;
  if (glob(config.extConfigPattern, 0, nullptr, &files.g) != 0) return 0;
  for (size_t i = 0; i < files.g.gl_pathc; i++) {
    const char *path = files.g.gl_pathv[i];
    file_check kind = check_config_name(path);
    if (kind == file_check::not_regular || kind == file_check::too_large) {
      printf("Skipping config file %s: %s\n", path, why_skipped(kind));
      continue;
    }
    // Listed before it is read, so its lines can name it.
    reading_file = -1;
    if (config.extConfigCount < 256) {
      char *copy = strdup(path);
      if (copy) {
        config.extConfigFiles[config.extConfigCount++] = copy;
        reading_file = config.extConfigCount;
      }
    }
    rc = parse_config_file(path);
    if (rc && reading_file > 0) {
      // Only the files read in full are listed.
      config.extConfigCount--;
      free(config.extConfigFiles[config.extConfigCount]);
      config.extConfigFiles[config.extConfigCount] = nullptr;
    }
    reading_file = 0;
    if (rc) return rc;
  }
  return 0;
}

void vorn_config_release() {
  for (int i = 0; i < config.extConfigCount; i++) {
    printf("Freeing [%d] %s\n", i, config.extConfigFiles[i]);
    free(config.extConfigFiles[i]);
    config.extConfigFiles[i] = nullptr;
  }
  config.extConfigCount = 0;
  free(config.docker_sock_path);
  config.docker_sock_path = nullptr;
  std::vector<vorn_left_out>().swap(left_out);
}

// ---------------------------------------------------------------------------
// Command line and printers

int print_config() {
  printf("Config:\n");
  printf("\tdebug: %d\n", config.debug);
  printf("\tname: %s\n", config.name);
  printf("\tid: %d\n", (int)config.id);
  printf("\tUUID: %s\n", config.uuid);
  printf("\tServer name: %s\n", config.server_name);
  printf("\tProject name: %s\n", config.project_name);
  printf("\tinterval: %d\n", (int)config.interval);
  printf("\tproto: %s\n", config.proto == 6 ? "tcp" : "udp");
  printf("\tport: %d\n", config.port);
  printf("\tdefault server ip: %s\n", config.defaultServerIp);
  printf("\tserver ip: %s\n", config.serverIp);
  printf("\tdefault server name: %s\n", config.serverName);
  printf("\tcounter_tcp_to: %d\n", config.counter_tcp_to);
  printf("\tserver_tcp_to: %d\n", config.server_tcp_to);
  printf("\tmysql_write_to: %d\n", config.mysql_write_to);
  printf("\tmysql_read_to: %d\n", config.mysql_read_to);
  printf("\tmysql_connect_to: %d\n", config.mysql_connect_to);
  printf("\tslow_query_sec: %s\n", config.slow_query_sec);
  printf("\tconfig file: %s\n", config.configFile);
  for (int i = 0; i < config.extConfigCount; i++) printf("\t\t%s\n", config.extConfigFiles[i]);
  printf("Service lines:\n");
  for (vorn_group g : {vorn_group::custom, vorn_group::mysql, vorn_group::memcache, vorn_group::beanstalk,
                       vorn_group::redis, vorn_group::mycustoms}) {
    vorn_group_view v = vorn_stats_group(stats, g);
    for (unsigned i = 0; i < v.count; i++) {
      const vorn_mycustom_counter &c = v.slots[i];
      std::string text = vorn_mask_passwords(c.cfg_string);
      while (!text.empty() && vorn_is_blank(text.back())) text.pop_back();
      printf("\t%s:%d: %s: %s\n", vorn_config_file_name(c.conf_file), (int)c.conf_line,
             c.kind ? c.kind->name : "?", text.c_str());
    }
  }
  for (const vorn_left_out &l : left_out)
    printf("\t%s:%d: %s: left out: %s\n", vorn_config_file_name(l.file), (int)l.line, l.key.c_str(), l.why.c_str());
  return 0;
}
