#pragma once
// Lines of the agent's output with a priority. On a terminal or in a file a
// line is printed as it is; when standard output is the systemd journal (the
// stream JOURNAL_STREAM names), each line starts with its syslog priority
// ("<3>" error, "<4>" warning, "<6>" info, "<7>" debug), so that
// `journalctl -p warning` shows the failures alone.

enum class vorn_prio : int { error = 3, warning = 4, info = 6, debug = 7 };

// Prints one line (fmt without its line feed; a longer line than 2 KiB is
// cut).
void vorn_log(vorn_prio p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Whether lines carry their priority; the environment is read once.
bool vorn_log_to_journal();
// Reads the environment again (a test changes it).
void vorn_log_reset();
