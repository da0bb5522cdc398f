#pragma once

enum class Removal {
    removed,      // the file is gone because we removed it
    vanished,     // it was gone already, or a directory on its path is
    path_changed, // its path now crosses a symbolic link or another file system
    failed,       // the removal failed; errno tells why
};

// Removes the candidate `name` from the directory scan_path names. The path
// below the monitored directory is resolved afresh and never through a
// symbolic link or onto another file system, so a directory swapped for a
// link since the search cannot lead outside the tree. On failed, puts the
// error number into `error` when given.
Removal remove_candidate(const char* name, int* error = nullptr);
