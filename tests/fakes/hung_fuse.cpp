// A FUSE file system whose statfs never answers, standing in for a dead
// network file system: hung-fuse MOUNTPOINT PIDFILE [answering]. It mounts,
// writes its pid, goes to the background and serves until it is killed.
// With "answering" its statfs answers: 6 MiB in all, 2 MiB free.

#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int hung_getattr(const char *path, struct stat *st, fuse_file_info *) {
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") != 0) return -ENOENT;
  st->st_mode = S_IFDIR | 0755;
  st->st_nlink = 2;
  return 0;
}

int hung_statfs(const char *, struct statvfs *) {
  for (;;) pause();  // never answers
}

int answering_statfs(const char *, struct statvfs *sv) {
  memset(sv, 0, sizeof *sv);
  sv->f_bsize = sv->f_frsize = 4096;
  sv->f_blocks = 1536;
  sv->f_bfree = sv->f_bavail = 512;
  sv->f_files = 100;
  sv->f_ffree = 50;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  bool answering = argc == 4 && strcmp(argv[3], "answering") == 0;
  if (argc != 3 && !answering) {
    fprintf(stderr, "usage: %s MOUNTPOINT PIDFILE [answering]\n", argv[0]);
    return 2;
  }
  fuse_operations ops{};
  ops.getattr = hung_getattr;
  ops.statfs = answering ? answering_statfs : hung_statfs;
  char *args[] = {argv[0], (char *)"-o", (char *)"allow_other", nullptr};
  fuse_args fa = FUSE_ARGS_INIT(3, args);
  fuse *f = fuse_new(&fa, &ops, sizeof ops, nullptr);
  if (!f || fuse_mount(f, argv[1]) != 0) return 1;
  if (fuse_daemonize(0) != 0) return 1;
  if (FILE *p = fopen(argv[2], "w")) {
    fprintf(p, "%d\n", (int)getpid());
    fclose(p);
  }
  // Several threads, so a stat of the mount point still answers while one
  // statfs hangs.
  int rc = fuse_loop_mt(f, 0);
  fuse_unmount(f);
  fuse_destroy(f);
  return rc;
}
