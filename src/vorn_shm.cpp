#include "vorn_shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

// A segment this process may trust: created and owned by its own user,
// mode 0600, and of the expected size. Anyone else could have written
// into (or still be attached to) any other one.
bool trusted(int id, size_t size) {
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) return false;
  uid_t me = geteuid();
  return ds.shm_perm.cuid == me && ds.shm_perm.uid == me && (ds.shm_perm.mode & 0777) == 0600 &&
         ds.shm_segsz == size;
}

}  // namespace

int vorn_shm_get(key_t key, size_t size, bool *replaced) {
  if (replaced) *replaced = false;
  int id = shmget(key, size, IPC_CREAT | 0600);
  if (id >= 0 && trusted(id, size)) return id;
  // A leftover of another size or mode, or a segment another user made:
  // removed, and a new one created that nobody else can have touched.
  if (replaced) *replaced = true;
  for (int attempt = 0; attempt < 3; attempt++) {
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    else vorn_shm_remove(key);
    id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0) return id;
    id = shmget(key, 0, 0);
  }
  return -1;
}

int vorn_shm_open(key_t key, size_t size) {
  int id = shmget(key, size, 0);
  return id >= 0 && trusted(id, size) ? id : -1;
}

void vorn_shm_remove(key_t key) {
  int id = shmget(key, 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}
