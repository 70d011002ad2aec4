#include "vorn_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "vorn_clock.h"
#include "vorn_complain.h"
#include "vorn_config.h"
#include "vorn_file.h"
#include "vorn_counter_data.h"
#include "vorn_fields.h"
#include "vorn_parse.h"
#include "vorn_readfile.h"
#include "vorn_registry.h"
#include "vorn_text.h"

using mount_data = vorn_mycustom_data_mount;

int excluded_mount(const char *path) {
  return in_excludelist(path, config.path_exclude_masks, config.path_exclude_masks_count);
}

// Whether a file system is of a kind the counter reports.
static bool watched_kind(const char *device, const char *type) {
  return strncmp(device, "/dev", 4) == 0 || strncmp(type, "fuse.", 5) == 0 ||
         (config.exclude_tmpfs == 0 && strcmp(device, "tmpfs") == 0);
}

bool mount_is_watched(const char *device, const char *dir, const char *type) {
  return watched_kind(device, type) && !excluded_mount(dir);
}

void mount_figures(const struct statvfs *sv, mibmount &m) {
  if (!sv) {
    m.free = m.total = 0;
    m.inodes_usage = m.space_usage = 0;
    return;
  }
  m.free = ((uint64_t)sv->f_bsize * sv->f_bavail) >> 20;
  m.total = ((uint64_t)sv->f_bsize * sv->f_blocks) >> 20;
  m.inodes_usage = sv->f_files ? (double)sv->f_ffree / (double)sv->f_files : 0;
  m.space_usage = sv->f_blocks ? (double)sv->f_bavail / (double)sv->f_blocks : 0;
}

namespace {

// A mountinfo field with the kernel's escapes undone: a backslash and three
// octal digits stand for one byte.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto octal = [&](size_t i) { return s[i] >= '0' && s[i] <= '7'; };
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] <= '3' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += (char)((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of option name in a comma-separated list, or "".
std::string_view option(std::string_view options, std::string_view name) {
  for (size_t at = 0; at < options.size();) {
    size_t end = options.find(',', at);
    std::string_view o = options.substr(at, end - at);
    if (o.size() > name.size() && o.substr(0, name.size()) == name && o[name.size()] == '=')
      return o.substr(name.size() + 1);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

}  // namespace

// A line: "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue":
// id, parent id, device, root, mount point, mount options, optional fields
// up to "-", then type, source and the file system's own options.
std::vector<mount_table_entry> mount_parse_table(std::string_view text) {
  std::vector<mount_table_entry> out;
  std::vector<std::string_view> f;
  vorn_for_lines(text, [&](std::string_view line) {
    f.clear();
    for (size_t at = 0;;) {  // fields are one space apart; the source may be empty
      size_t sp = line.find(' ', at);
      f.push_back(line.substr(at, sp - at));
      if (sp == std::string_view::npos) break;
      at = sp + 1;
    }
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") dash++;
    mount_table_entry e;
    size_t colon = f.size() > 2 ? f[2].find(':') : std::string_view::npos;
    bool major_ok = false, minor_ok = false;
    if (dash + 2 >= f.size() || !vorn_parse_id(f[0], &e.id) || !vorn_parse_id(f[1], &e.parent) ||
        colon == std::string_view::npos)
      return true;
    e.major = (unsigned)vorn_to_u64(f[2].substr(0, colon), &major_ok);
    e.minor = (unsigned)vorn_to_u64(f[2].substr(colon + 1), &minor_ok);
    if (!major_ok || !minor_ok) return true;
    e.root = unescape(f[3]);
    e.dir = unescape(f[4]);
    e.type = unescape(f[dash + 1]);
    e.source = unescape(f[dash + 2]);
    if (e.type == "btrfs" && dash + 3 < f.size()) e.subvol = unescape(option(f[dash + 3], "subvol"));
    out.push_back(std::move(e));
    return true;
  });
  return out;
}

namespace {

// Whether e shows all of its file system: its root, or the root of a btrfs
// subvolume (mounted with subvol=).
bool shows_whole(const mount_table_entry &e) { return e.root == "/" || (!e.subvol.empty() && e.root == e.subvol); }

}  // namespace

std::vector<mount_table_entry> mount_select(const std::vector<mount_table_entry> &table) {
  std::map<int, const mount_table_entry *> by_id;
  std::set<std::pair<int, std::string_view>> mounted_on;  // (parent id, mount point) of every mount
  for (const mount_table_entry &e : table) {
    by_id.emplace(e.id, &e);
    if (e.parent != e.id) mounted_on.emplace(e.parent, e.dir);  // the root of a namespace is its own parent
  }
  auto parent_of = [&](const mount_table_entry &e) -> const mount_table_entry * {
    auto it = by_id.find(e.parent);
    return it == by_id.end() || it->second == &e ? nullptr : it->second;
  };
  // A mount is reached by its path unless a mount lies on it, or on a
  // directory above it in the mount it is on, or that mount is not reached
  // (the mount it lies on at its own mount point is the way, not a cover).
  auto reached = [&](const mount_table_entry *e) {
    const mount_table_entry *above = nullptr;
    for (size_t steps = 0; e && steps <= table.size(); steps++, above = e, e = parent_of(*e)) {
      if ((!above || above->dir != e->dir) && mounted_on.count({e->id, e->dir})) return false;
      for (size_t slash = e->dir.find('/'); slash != std::string::npos && slash + 1 < e->dir.size();
           slash = e->dir.find('/', slash + 1))
        if (mounted_on.count({e->parent, std::string_view(e->dir).substr(0, slash ? slash : 1)})) return false;
    }
    return true;
  };
  std::vector<mount_table_entry> out;
  std::set<std::tuple<unsigned, unsigned, std::string_view>> reported;  // device and root of each file system out
  for (const mount_table_entry &e : table) {
    if (out.size() >= (size_t)VORN_MAX_MOUNTS) break;
    if (!watched_kind(e.source.c_str(), e.type.c_str()) || !reached(&e)) continue;
    // A view counts where it lies over all of its own file system.
    const mount_table_entry *whole = &e;
    for (size_t steps = 0; whole && !shows_whole(*whole) && steps <= table.size(); steps++) {
      whole = parent_of(*whole);
      if (whole && (whole->dir != e.dir || whole->major != e.major || whole->minor != e.minor)) whole = nullptr;
    }
    if (!whole || !shows_whole(*whole)) continue;
    // Once, under its first mount point; excluded there, excluded wholly.
    if (!reported.emplace(e.major, e.minor, whole->root).second || excluded_mount(e.dir.c_str())) continue;
    out.push_back(e);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Queries that may hang
//
// A file system whose server is gone can block statvfs (and stat) for ever,
// in a wait that not even the end of the process cuts short. The queries
// of those that can (FUSE file systems, whose server may be anywhere) run in
// a helper process; the parent waits for each batch a short while. The
// others (block devices, tmpfs) answer from memory and are asked directly. The mount the helper is stuck on is skipped from then on, until
// that helper comes back from it (it is killed, and ends as soon as the call
// returns), and a new helper carries on with the rest. A hung file system
// costs its own figures only, and the agent itself always ends cleanly.

namespace {

constexpr int MOUNT_QUERY_BOUND_MS = 300;

struct fs_answer {
  int32_t ok;
  struct statvfs sv;
  uint64_t mount_id;  // the mount its path led to (0: the kernel does not say)
};

// Shared between the parent and its helper: the batch to query, the answers
// and how far the helper got.
struct query_board {
  uint32_t count;             // mounts in this batch
  uint16_t index[VORN_MAX_MOUNTS];  // which watched mount each is
  std::atomic<uint32_t> done;  // answers written so far
  fs_answer answer[VORN_MAX_MOUNTS];
};

// One watched mount point as the parent queries it.
struct watched_mount {
  std::string path;  // the whole mount point (the record holds it cut)
  int mount_id = 0;  // the mount the table shows there
  bool may_hang = false;  // a FUSE file system: its server may be gone
  pid_t stalled_in = 0;   // the helper stuck on this mount, until it ends
};

std::vector<watched_mount> watched;
std::vector<pid_t> stalled_gone;  // helpers stuck on mounts no longer watched, until they end
query_board *board = nullptr;
pid_t helper_pid = 0;
vorn_fd helper_link;  // the parent's end: one byte asks, one byte answers

fs_answer ask(const std::string &path) {
  fs_answer a{};
  struct statx sx;
  a.ok = statvfs(path.c_str(), &a.sv) == 0 && statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) == 0;
  a.mount_id = a.ok && (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  return a;
}

[[noreturn]] void helper_main(int link) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Nothing of the agent's stays open in a helper that may hang for long
  // (no socket, no lock, not the output a logger reads): only its link, as
  // descriptor 3, and /dev/null in place of the standard streams.
  if (link != 3) {
    dup2(link, 3);
    link = 3;
  }
  close_range(4, ~0U, 0);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3 && null >= 0; fd++) dup2(null, fd);
  char go;
  while (read(link, &go, 1) == 1) {
    for (uint32_t k = board->done.load(); k < board->count && k < VORN_MAX_MOUNTS; k++) {
      board->answer[k] = ask(watched[board->index[k]].path);
      board->done.store(k + 1);
    }
    if (write(link, &go, 1) != 1) break;
  }
  _exit(0);
}

bool start_helper() {
  if (!board) {
    void *p = mmap(nullptr, sizeof(query_board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    board = new (p) query_board{};
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  if (pid == 0) {
    close(sv[0]);
    // The helper takes no part in the agent's signals.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    helper_main(sv[1]);
  }
  close(sv[1]);
  helper_link.reset(sv[0]);
  helper_pid = pid;
  return true;
}

void stop_helper() {
  helper_link.reset();  // the helper ends at the end of its link
  if (helper_pid > 0) {
    kill(helper_pid, SIGKILL);
    waitpid(helper_pid, nullptr, 0);
  }
  helper_pid = 0;
}

// A helper that was stuck and has ended now: its mount is asked again.
void reap_stalled() {
  for (watched_mount &w : watched)
    if (w.stalled_in > 0 && waitpid(w.stalled_in, nullptr, WNOHANG) == w.stalled_in) w.stalled_in = 0;
  std::erase_if(stalled_gone, [](pid_t p) { return waitpid(p, nullptr, WNOHANG) == p; });
}

// Queries the mounts listed by idx into answers. A mount whose query does
// not come back within the bound fails and is skipped until it does.
void query_all(const std::vector<int> &idx, std::vector<fs_answer> &answers) {
  answers.assign(idx.size(), fs_answer{});
  size_t from = 0;
  while (from < idx.size()) {
    if (!helper_link && !start_helper()) return;
    board->count = (uint32_t)(idx.size() - from);
    for (size_t k = from; k < idx.size(); k++) board->index[k - from] = (uint16_t)idx[k];
    board->done.store(0);
    char go = 1;
    vorn_deadline deadline = vorn_deadline::in_ms(MOUNT_QUERY_BOUND_MS);
    bool answered = send(helper_link.get(), &go, 1, MSG_NOSIGNAL) == 1 &&
                    deadline.wait(helper_link.get(), POLLIN) > 0 && read(helper_link.get(), &go, 1) == 1;
    uint32_t got = board->done.load();
    if (got > board->count) got = board->count;
    for (uint32_t k = 0; k < got; k++) answers[from + k] = board->answer[k];
    if (answered && got == board->count) return;
    // Stuck on one mount (or the helper is gone): that mount fails and is
    // skipped until its helper ends; a new helper goes on with the rest.
    helper_link.reset();
    if (helper_pid > 0) {
      kill(helper_pid, SIGKILL);
      if (got < board->count) {
        watched[idx[from + got]].stalled_in = helper_pid;
      } else {
        waitpid(helper_pid, nullptr, 0);
      }
    }
    helper_pid = 0;
    from += got + 1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Following the mount table
//
// The kernel marks an open /proc/self/mountinfo readable with POLLPRI once the
// table has changed since the last poll: the table is read at start and again
// only after such a mark, so a file system mounted later is reported from the
// next cycle on and an unmounted one leaves the report.

namespace {

constexpr const char *MOUNT_TABLE = "/proc/self/mountinfo";

vorn_fd table_changes;  // open only to be polled; closed when a read failed
std::string table_text;

// Whether the table is to be read: never read yet, or changed since.
bool table_changed() {
  if (!table_changes) {
    table_changes.reset(open(MOUNT_TABLE, O_RDONLY | O_CLOEXEC));
    return true;
  }
  pollfd p{table_changes.get(), POLLPRI, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLPRI);
}

// Watches the picked mounts from now on. A mount watched before keeps its
// state (the helper stuck on it); the helper, which holds a copy of the list
// it was started with, is started again for the new one.
void watch(mount_data &d, const std::vector<mount_table_entry> &picked) {
  auto same = [](const watched_mount &w, const mount_table_entry &e) { return w.mount_id == e.id && w.path == e.dir; };
  if (std::equal(watched.begin(), watched.end(), picked.begin(), picked.end(), same)) return;
  std::vector<watched_mount> next(picked.size());
  for (size_t i = 0; i < picked.size(); i++) {
    next[i].path = picked[i].dir;
    next[i].mount_id = picked[i].id;
    next[i].may_hang = picked[i].type.starts_with("fuse");
    for (watched_mount &w : watched)
      if (same(w, picked[i])) std::swap(next[i].stalled_in, w.stalled_in);
  }
  for (const watched_mount &w : watched)
    if (w.stalled_in > 0) stalled_gone.push_back(w.stalled_in);
  stop_helper();
  watched = std::move(next);
  d.nmnts = 0;
  for (const watched_mount &w : watched) {
    mibmount &m = d.mibmount_list[d.nmnts++];
    m = mibmount{};
    m.index = d.nmnts;
    m.ok = 1;
    vorn_copy(m.name, w.path);
  }
}

}  // namespace

int32_t mount_init(vorn_mycustom_counter *cnt) {
  vorn_alloc_records<mount_data>(cnt, false);
  vorn_copy(cnt->report, "Mount");
  if (!cnt->data) return 0;
  watched.clear();
  table_changes.reset();
  // The first answers come now.
  return mount_update(cnt);
}

int32_t mount_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<mount_data *>(cnt->data);
  if (!d) return 0;
  int read_error = 0;
  if (table_changed()) {
    if (table_changes && vorn_read_file(MOUNT_TABLE, table_text)) {
      watch(*d, mount_select(mount_parse_table(table_text)));
      d->ok = 1;
    } else {
      read_error = errno ? errno : EIO;
      table_changes.reset();  // read again next cycle
    }
  }
  if (!d->ok) return vorn_counter_failed(cnt, "cannot read %s: %s", MOUNT_TABLE, strerror(read_error));
  int n = d->nmnts < (int)watched.size() ? d->nmnts : (int)watched.size();
  reap_stalled();
  std::vector<int> idx, far;
  for (int i = 0; i < n; i++) {
    if (!watched[i].may_hang)
      idx.push_back(i);
    else if (watched[i].stalled_in == 0)
      far.push_back(i);
  }
  std::vector<fs_answer> answers(idx.size()), far_answers;
  for (size_t k = 0; k < idx.size(); k++) answers[k] = ask(watched[idx[k]].path);
  if (!far.empty()) query_all(far, far_answers);
  idx.insert(idx.end(), far.begin(), far.end());
  answers.insert(answers.end(), far_answers.begin(), far_answers.end());
  // A mount that did not answer, or whose path no longer leads to it
  // (unmounted or covered since the table was read), reports as a failed
  // query: zeros.
  for (int i = 0; i < d->nmnts; i++) mount_figures(nullptr, d->mibmount_list[i]);
  for (size_t k = 0; k < idx.size() && k < answers.size(); k++) {
    const fs_answer &a = answers[k];
    if (a.ok && (a.mount_id == 0 || a.mount_id == (uint64_t)watched[idx[k]].mount_id))
      mount_figures(&a.sv, d->mibmount_list[idx[k]]);
  }
  for (int i = 0; i < d->nmnts; i++) d->mibmount_list[i].ok = 1;
  // The mounts seen last were reported: the table is read again next cycle.
  if (read_error) return vorn_counter_failed(cnt, "cannot read %s again: %s", MOUNT_TABLE, strerror(read_error));
  return vorn_counter_worked(cnt);
}

int32_t mount_free(vorn_mycustom_counter *cnt) {
  stop_helper();
  // Helpers still stuck were killed; they end when their call returns.
  watched.clear();
  table_changes.reset();
  return vorn_free_records(cnt);
}

namespace {
using R = mount_data;
using E = mibmount;
using enum vorn_btype;
using enum vorn_measure;
constexpr vorn_field mount_rows[] = {
    vorn_f<&E::ok>("ok", int64, state, vorn_unit::none, "1: the file system answered", "\t\tok = {}\n").at(2),
    vorn_f<&E::name>("name", string, vorn_measure::text, vorn_unit::none, "where the file system is mounted",
                     "\tMount = {}\n")
        .named("mountpoint")
        .at(1),
    vorn_f<&E::free>("free", int64, level, vorn_unit::mib, "space free for users (the root reserve left out)",
                     "\t\tfree = {}\n")
        .named("free")
        .at(4),
    vorn_f<&E::total>("total", int64, level, vorn_unit::mib, "size of the file system", "\t\ttotal = {}\n")
        .named("size")
        .at(3),
    vorn_f<&E::space_usage>("space_perc", dbl, level, vorn_unit::ratio,
                            "share of the space free for users (not of the space used)", "\t\tfree perc = {}\n")
        .named("free_space")
        .at(5),
    vorn_f<&E::inodes_usage>("inodes_perc", dbl, level, vorn_unit::ratio,
                             "share of the inodes free (not of the inodes used)", "\t\tinodes free perc = {}\n")
        .named("free_inodes")
        .at(6),
};
constexpr vorn_list mount_list{
    .count = [](const void *r) { return (int)static_cast<const R *>(r)->nmnts; },
    .entry = [](const void *r, int i) -> const void * { return &static_cast<const R *>(r)->mibmount_list[i]; },
    .name = [](const void *e) { return static_cast<const E *>(e)->name; },
    .reported = [](const void *e) {
      const E &m = *static_cast<const E *>(e);
      return m.ok && !excluded_mount(m.name);
    },
    .dump_heading = nullptr};
constexpr vorn_field_table mount_fields{.kind = "mount",
                                   .report = "mount",
                                   .element = vorn_element::list,
                                   .object = "mounts",
                                   .failed = vorn_failed::skip,
                                   .report_sample = true,
                                   .dump_sample = true,
                                   .dump_header = "MyCustom {report} report {id}({ok}) :\n",
                                   .record_size = sizeof(R),
                                   .ok_offset = offsetof(R, ok),
                                   .fields = mount_rows,
                                   .list = &mount_list};
}  // namespace

int32_t mount_tobson(vorn_mycustom_counter *cnt, bson *b) { return vorn_fields_tobson(mount_fields, cnt, b); }
int32_t mount_dump(vorn_mycustom_counter *cnt) { return vorn_fields_dump(mount_fields, cnt); }

const vorn_counter_ops mount_ops = {mount_init, nullptr, mount_update, nullptr, mount_tobson, mount_dump, mount_free};

static constexpr vorn_kind mount_kind{.name = "mount",
                                    .key = nullptr,
                                    .key_is_prefix = false,
                                    .group = vorn_group::core,
                                    .text_from = 0,
    .text_prefix = nullptr,
                                    .ops = &mount_ops,
                                    .fields = &mount_fields,
                                    .form = nullptr,
                                    .core_slot = VORN_CORE_MOUNT};
VORN_REGISTER_KIND(mount_kind);

