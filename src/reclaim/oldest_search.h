#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// The batch of files the cycle deletes, oldest first: the names in one
// directory (scan_path) that come before its first remaining subdirectory.
struct CandidateList {
    std::vector<std::string> entries;
    int32_t entry_count = 0; // 0 when there is no batch
    int32_t cursor = 0;      // the next entry to delete
};

constexpr size_t scan_path_size = 512;

// The directory the search stands in and, after a search, the directory of
// the candidates. Kept between searches.
extern char scan_path[scan_path_size];

// How many leading bytes of scan_path name the monitored directory itself;
// the rest is the path the search descended below it.
extern size_t scan_root_length;

// One entry of a listing, its status read once.
struct ListedEntry {
    std::string name;
    time_t mtime = 0; // whole seconds
    bool is_dir = false;
};

// Finds the next batch of candidates below settings.monitor_dir: descends
// into the oldest entry while it is a directory, passing over ignored names,
// directories on other file systems and directories that held nothing
// eligible, and removing the empty directories it lists. Requires `list` to
// hold no batch. Returns 0 with entry_count >= 1 and scan_path naming their
// directory, or -1 after an error (its message printed) or a stop signal
// (silent). Never follows a symbolic link below the monitored directory and
// leaves the working directory alone.
int collect_oldest(CandidateList& list);

// The listing filter for the entry `name` of the directory `dir_fd` (whose
// path is scan_path, on the file system `root_dev`): fills `entry` and
// returns true when the entry takes part in the ordering; removes `name`
// when it is an empty directory. Returns false for ignored names, "." and
// "..", skipped directories and entries that vanished.
bool select_entry(int dir_fd, const char* name, dev_t root_dev, ListedEntry& entry);

// The listing order: older modification time (whole seconds) first, equal
// times by name in byte order.
bool by_mtime(const ListedEntry& a, const ListedEntry& b);

// Releases the batch; afterwards cursor and entry_count are 0.
void drop_candidates(CandidateList& list);
