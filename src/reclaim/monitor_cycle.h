#pragma once

#include <cstdint>
#include <sys/statfs.h>

// Puts the free space of the file system holding `path` into `megabytes`:
// the blocks available to unprivileged users, in MB of 1,048,576 bytes,
// rounded down, and the whole answer of the query into `usage`. Returns 0,
// -1 with errno set when the query failed, or -2 when the file system
// reports no size at all (no blocks, or a block size of 0: some FUSE file
// systems do), so that its free space cannot be measured. A product too
// large for 64 bits counts as the largest.
int free_megabytes(const char* path, uint64_t& megabytes, struct statfs& usage);

// Runs the monitor cycle on settings.monitor_dir until the daemon must end:
// every 3 seconds it polls the configuration watch `watch_fd`, tests the
// directory, measures the free space, and while it is below the reserve
// deletes candidates one at a time, measuring after each. `last_dir` is the
// directory as settled at start-up. Returns the exit status: 255 when the
// watch failed, 0 after a search error, an over-long path or a stop signal
// (stop_signal_number() tells the last apart).
int monitor_cycle(int watch_fd, char* last_dir);
