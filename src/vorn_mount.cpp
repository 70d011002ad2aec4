#include "vorn_mount.h"

#include <fcntl.h>
#include <mntent.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "vorn_clock.h"
#include "vorn_config.h"
#include "vorn_file.h"
#include "vorn_counter_data.h"
#include "vorn_fields.h"
#include "vorn_registry.h"
#include "vorn_text.h"

using mount_data = vorn_mycustom_data_mount;

int excluded_mount(const char *path) {
  return in_excludelist(path, config.path_exclude_masks, config.path_exclude_masks_count);
}

bool mount_is_watched(const char *device, const char *dir, const char *type) {
  bool candidate = strncmp(device, "/dev", 4) == 0 || strncmp(type, "fuse.", 5) == 0 ||
                   (config.exclude_tmpfs == 0 && strcmp(device, "tmpfs") == 0);
  return candidate && !excluded_mount(dir);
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
  dev_t dev;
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
  dev_t dev = 0;     // its device when first answered
  bool dev_known = false;
  bool may_hang = false;  // a FUSE file system: its server may be gone
  pid_t stalled_in = 0;   // the helper stuck on this mount, until it ends
};

std::vector<watched_mount> watched;
query_board *board = nullptr;
pid_t helper_pid = 0;
vorn_fd helper_link;  // the parent's end: one byte asks, one byte answers

fs_answer ask(const std::string &path) {
  fs_answer a{};
  struct stat st;
  a.ok = statvfs(path.c_str(), &a.sv) == 0 && stat(path.c_str(), &st) == 0;
  a.dev = a.ok ? st.st_dev : 0;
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
    bool answered = send(helper_link.get(), &go, 1, MSG_NOSIGNAL) == 1;
    long long deadline = vorn_now_ms() + MOUNT_QUERY_BOUND_MS;
    while (answered) {
      long long left = deadline - vorn_now_ms();
      pollfd p{helper_link.get(), POLLIN, 0};
      int r = left > 0 ? poll(&p, 1, (int)left) : 0;
      if (r < 0 && errno == EINTR) continue;
      answered = r > 0 && read(helper_link.get(), &go, 1) == 1;
      break;
    }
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

static bool listed(const char *dir) {
  for (const watched_mount &w : watched)
    if (w.path == dir) return true;
  return false;
}

int32_t mount_update(vorn_mycustom_counter *cnt);

int32_t mount_init(vorn_mycustom_counter *cnt) {
  vorn_alloc_records<mount_data>(cnt, false);
  vorn_copy(cnt->report, "Mount");
  auto *d = static_cast<mount_data *>(cnt->data);
  if (!d) return 0;
  watched.clear();
  std::unique_ptr<FILE, int (*)(FILE *)> table(setmntent("/etc/mtab", "r"), endmntent);
  if (!table) {
    d->ok = 0;
    return 0;
  }
  struct mntent entry;
  char buf[4096];
  while (getmntent_r(table.get(), &entry, buf, sizeof buf)) {
    if (!mount_is_watched(entry.mnt_fsname, entry.mnt_dir, entry.mnt_type)) continue;
    if (listed(entry.mnt_dir)) continue;  // one entry per mount point, one key in the report
    if (d->nmnts >= VORN_MAX_MOUNTS) break;
    mibmount &m = d->mibmount_list[d->nmnts++];
    m.index = d->nmnts;
    m.ok = 1;
    vorn_copy(m.name, entry.mnt_dir);
    watched.push_back(watched_mount{});
    watched.back().path = entry.mnt_dir;
    watched.back().may_hang = strncmp(entry.mnt_type, "fuse", 4) == 0;
  }
  d->ok = 1;
  // The first answers fix each mount point's device.
  mount_update(cnt);
  return 1;
}

int32_t mount_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<mount_data *>(cnt->data);
  if (!d) return 1;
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
  // A mount that did not answer, or whose directory is no longer on the
  // device it was (unmounted, or another file system there now), reports
  // as a failed query: zeros.
  for (int i = 0; i < d->nmnts; i++) mount_figures(nullptr, d->mibmount_list[i]);
  for (size_t k = 0; k < idx.size() && k < answers.size(); k++) {
    watched_mount &w = watched[idx[k]];
    const fs_answer &a = answers[k];
    if (!a.ok) continue;
    if (!w.dev_known) {
      w.dev = a.dev;
      w.dev_known = true;
    }
    if (a.dev == w.dev) mount_figures(&a.sv, d->mibmount_list[idx[k]]);
  }
  for (int i = 0; i < d->nmnts; i++) d->mibmount_list[i].ok = 1;
  return 1;
}

int32_t mount_free(vorn_mycustom_counter *cnt) {
  stop_helper();
  // Helpers still stuck were killed; they end when their call returns.
  watched.clear();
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

