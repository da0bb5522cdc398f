#pragma once

#include "reclaim/listing.h"
#include "support/unique_fd.h"

enum class Removal {
    removed,  // the file is gone because we removed it
    vanished, // it was gone already
    failed,   // the removal failed; the error number tells why
};

// Removes `name` from the open directory `dir_fd` (an entry that has become
// an empty directory goes too). On failed, puts the error number into
// `error`.
Removal remove_entry(int dir_fd, const char* name, int& error);

// Whether a failed removal says that the file system itself refuses
// (read-only, failing, gone): no other removal on it would fare better.
bool file_system_refuses(int error);

enum class Resolved {
    found,        // `dir` holds it open
    gone,         // a directory on the path does not exist
    path_changed, // the path crosses a symbolic link, a mount point or another file system
    failed,       // it could not be opened; errno tells why
};

// Opens the directory `relative` below the open monitored directory
// `root_fd` (whose status is `root`), never through a symbolic link, a mount
// point or onto another file system, so that a directory swapped for a link
// since the search cannot lead outside the tree. Uses openat2 where the
// kernel has it, and walks the path one directory at a time where it does
// not or where a system call filter refuses it (remembered for the run).
Resolved open_beneath(int root_fd, const EntryStatus& root, const char* relative, UniqueFd& dir);

// For tests: forget that openat2 was found unavailable.
void forget_openat2_unavailable();
