#include "vorn_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
int journal = -1;  // -1: not yet read
}  // namespace

bool vorn_log_to_journal() {
  if (journal < 0) {
    journal = 0;
    // "<device>:<inode>" of the journal's stream; the output is the journal
    // when standard output is that very stream.
    const char *e = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    struct stat st;
    if (e && sscanf(e, "%llu:%llu", &dev, &ino) == 2 && fstat(STDOUT_FILENO, &st) == 0)
      journal = (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino ? 1 : 0;
  }
  return journal == 1;
}

void vorn_log_reset() { journal = -1; }

void vorn_log(vorn_prio p, const char *fmt, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (vorn_log_to_journal())
    printf("<%d>%s\n", (int)p, line);
  else
    printf("%s\n", line);
}
