#pragma once
// Mount counter: space and inode figures of the file systems picked from the
// mount table, read again whenever the kernel says the table changed.

#include <sys/statvfs.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mycustom.h"

struct mibmount {
  int ok;
  int32_t index;
  char name[256];
  uint64_t free;
  uint64_t total;
  double inodes_usage;  // free inodes / total inodes
  double space_usage;   // available blocks / total blocks
};

constexpr int VORN_MAX_MOUNTS = 255;

struct vorn_mycustom_data_mount {
  int ok;
  uint8_t nmnts;
  mibmount mibmount_list[VORN_MAX_MOUNTS];
};

// One line of /proc/self/mountinfo, its octal escapes ("\\040" for a space)
// decoded.
struct mount_table_entry {
  int id = 0;
  int parent = 0;  // the mount it is mounted on
  unsigned major = 0, minor = 0;
  std::string root;  // the directory of its file system shown at dir ("/": all of it)
  std::string dir;   // the mount point
  std::string type;
  std::string source;  // the device field
  std::string subvol;  // btrfs: the subvolume that root is in (its "subvol=" option)
};

// The entries of a mountinfo text, in table order; a line that is not one is
// skipped.
std::vector<mount_table_entry> mount_parse_table(std::string_view text);

// The mounts the counter reports, in table order: each watched file system
// (mount_is_watched) once, under a mount point where it can be reached. A
// mount that shows only a directory of its file system (a bind mount: the
// private /tmp of a service, a read-only /home laid over itself) is a view,
// not a file system of its own, and is left out, unless it lies over a mount
// of all of that same file system at the same mount point (the tmpfs /tmp
// under a private /tmp made on it); a mount covered by another or hidden
// under a later mount on a directory above it is left out; a file system
// mounted at its root at several mount points is reported under the first
// in the table (the earliest mounted), or not at all when that one is an
// excluded path. At most VORN_MAX_MOUNTS.
std::vector<mount_table_entry> mount_select(const std::vector<mount_table_entry> &table);

int excluded_mount(const char *path);
// Whether a mount-table entry is watched: a /dev device, a FUSE file system,
// or tmpfs unless tmpfs is excluded; never an excluded path.
bool mount_is_watched(const char *device, const char *dir, const char *type);
// The figures of one mount from its statvfs result (null: query failed).
void mount_figures(const struct statvfs *sv, mibmount &m);

int32_t mount_init(vorn_mycustom_counter *cnt);
int32_t mount_update(vorn_mycustom_counter *cnt);
int32_t mount_tobson(vorn_mycustom_counter *cnt, bson *b);
int32_t mount_dump(vorn_mycustom_counter *cnt);
int32_t mount_free(vorn_mycustom_counter *cnt);

extern const vorn_counter_ops mount_ops;
