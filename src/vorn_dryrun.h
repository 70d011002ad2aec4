#pragma once
// `vorn --test`: the configuration tried as the daemon would run it, beside a
// running agent. Every counter and probe is sampled twice, config.test_interval
// seconds apart; each configured item is printed with where it comes from and
// whether it works (and why not), then the report that would be sent, as
// JSON. Nothing is sent, and nothing of a running agent is touched: no pid
// file, no lock, no shared segment, no signal.

// Returns the exit status: 0 when every item works, 1 otherwise.
int vorn_dry_run();
