#pragma once

#include "reclaim/oldest_search.h"

constexpr size_t last_dir_size = 512;

// Creates the non-blocking inotify watch on settings.config_path. Returns
// the inotify descriptor, kept for the whole run, or -1 after printing why
// (the daemon then ends with status 255).
int open_config_watch();

// Reads what the watch has gathered since the last poll, without waiting:
// watches the path again when the file was replaced or the kernel's event
// queue overflowed, and reloads once when the file was modified or
// replaced, after an overflow, or when SIGHUP asked for it. Returns 0, or
// -1 when the watch failed (the daemon then ends with status 255). A stop
// signal during the reload's wait returns 0 with stop_signal_number() set.
int poll_config_watch(int watch_fd, char* last_dir, CandidateList& candidates);

// Re-reads the configuration (waiting for a usable one), prints the summary,
// and drops the candidates when the monitored directory differs from
// `last_dir`, which then takes the new directory. Returns 0, or -1 when a
// stop signal ended the wait.
int reload_config(char* last_dir, CandidateList& candidates);
