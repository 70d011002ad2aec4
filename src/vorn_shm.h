#pragma once
// System V segments shared by the agent's processes: always mode 0600.

#include <sys/types.h>

#include <cstddef>

// Id of the segment with key and size, created when missing; a leftover of
// another size or mode, or one that another user created or owns, is
// removed and created anew (*replaced set then). -1 when no segment can be
// had.
int vorn_shm_get(key_t key, size_t size, bool *replaced = nullptr);
// Id of the existing segment with key and size when it is this user's own
// with mode 0600; -1 otherwise (missing, another size, or foreign).
int vorn_shm_open(key_t key, size_t size);
// Removes the segment with key, if there is one.
void vorn_shm_remove(key_t key);
