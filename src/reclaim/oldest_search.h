#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "reclaim/listing.h"
#include "support/unique_fd.h"

// Where a batch was found: a directory by device and inode, the mount it
// was seen on, and its creation time, where the kernel tells them. A card
// swapped in the same slot has the same device and often the same inode
// numbers, but never the same mount; an inode number used again for a new
// directory comes with a new creation time.
struct DirId {
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t mount_id = 0;
    bool has_birth = false;
    int64_t birth_sec = 0, birth_nsec = 0;
};
DirId dir_id_of(const EntryStatus& status);

// Whether `now` is provably still the directory `then`.
bool same_dir(const DirId& then, const DirId& now);

// The batch of files the cycle deletes, oldest first: the names in one
// directory (scan_path) that come before its first remaining subdirectory.
struct CandidateList {
    // The names, oldest first: the items from `first` on of a listing (the
    // search's own, handed over whole when nothing else needs it).
    Listing batch;
    size_t first = 0;
    int32_t entry_count = 0; // names held; 0 when there is no batch
    int32_t cursor = 0;      // the next one to delete
    // The batch belongs to the directory it was found in, on the card it
    // was found on: the monitored directory and the batch's own directory.
    DirId root;
    DirId dir;
    // A batch too long to hold at once: when the held names are done, the
    // next part is read from its directory (`more`, within `rest`).
    bool more = false;
    RefillRange rest;
};

// The name at the cursor.
inline const char* current_candidate(const CandidateList& list)
{
    return list.batch.name(list.batch.items[list.first + static_cast<size_t>(list.cursor)]);
}

// The modification time (whole seconds) the name at the cursor had when it
// was listed.
inline int64_t current_candidate_mtime(const CandidateList& list)
{
    return list.batch.items[list.first + static_cast<size_t>(list.cursor)].mtime;
}

// Moves the cursor to the next name.
void advance_candidate(CandidateList& list);

constexpr size_t scan_path_size = 512;

// The directory the search stands in and, after a search, the directory of
// the candidates. Kept between searches.
extern char scan_path[scan_path_size];

// How many leading bytes of scan_path name the monitored directory itself;
// the rest is the path the search descended below it.
extern size_t scan_root_length;

// The monitored directory as one pass of the cycle holds it open.
struct SearchRoot {
    UniqueFd fd;
    EntryStatus status;
    long fs_type = 0; // statfs's f_type of its file system
};

// Opens settings.monitor_dir as `root`, following the links on its way
// where they lie on the root file system or a memory file system (the
// system's own); a link anywhere else (on a card) may only lead to a
// directory on its own file system. Returns 0, or -1 with errno (EXDEV when
// such a link leads off its file system).
int open_search_root(SearchRoot& root);

// What the search may trust of what earlier searches saw.
struct CachePolicy {
    bool enabled = true;
    // A directory whose times are more recent than this, when it is read, is
    // read for real the next time too: card file systems keep whole seconds
    // (FAT two), so a change within the same second would not show.
    int64_t settle_ns = 2'000'000'000;
    // Whether our own change to a directory, read back at once, proves later
    // that nothing else changed it: -1 as its file system's times allow
    // (exact on tmpfs, ext4, xfs, btrfs, f2fs), 0 never, 1 always.
    int exact_times = -1;
};
extern CachePolicy cache_policy;

// What is known of the changes to a directory: the status our own last
// change left it with, read back at once (on file systems with exact times
// only), and when it last changed otherwise. A directory read for real
// while the only recent change to it is our own is judged by the other: our
// own removals in it must not keep it from ever settling.
struct ChangeHistory {
    bool has_own = false;
    DirStamp own;
    int64_t outside_ns = 0;
};

// A directory's listing kept from one search to the next.
struct CachedLevel {
    std::string name; // in the directory above; "" for the monitored directory
    DirStamp stamp;   // as listed, or as read back after our own last change
    bool trusted = false;
    ChangeHistory history;
    int64_t read_at = 0; // when the listing was read for real
    Listing listing;
    // Directories of the listing our own changes touched since (a batch
    // deleted in them, empty directories removed from them): a fresh
    // listing would look into them again, so the next search does.
    std::vector<uint32_t> touched; // their items' name_at
};

// The listings along the path the last search took, the monitored
// directory first, and what the batch's deletions must keep in step.
struct SearchCache {
    std::vector<CachedLevel> levels;
    // Listings of directories the way down has left (a recorder's day
    // directories, taken in turn), the most recent last, within a budget.
    std::vector<CachedLevel> aside;
    // Whether the last level is the batch's directory (kept because entries
    // follow the batch there), and where the batch's next name stands in it.
    bool batch_level_kept = false;
    size_t batch_item = 0;

    bool exact_times = false;
    // The least the wall clock's offset from the monotonic one was at the
    // last search.
    bool clock_known = false;
    int64_t clock_offset_ns = 0;
    uint64_t reused = 0;   // listings used again, for tests and measurements
    uint64_t verdicts = 0; // subdirectories not looked into again, likewise
};

// The cycle's cache.
extern SearchCache search_cache;

// Finds the next batch of candidates below the monitored directory `root`:
// descends into the oldest entry while it is a directory, passing over
// ignored names, mount points, directories on other file systems and
// directories that hold nothing eligible ("skip dir"), and removing the
// empty directories it lists ("Delete empty dir"). Requires `list` to hold
// no batch. Returns 0 with entry_count >= 1, scan_path naming their
// directory and `batch_dir` holding it open; or -1 after an error (its
// message printed) or a stop signal (silent). Never follows a symbolic link
// below the monitored directory and never changes the working directory.
//
// Listings of directories on the way down are kept for the next search and
// used again only while each directory is provably unchanged (device,
// inode, times, size and link count as when it was read, or as after the
// daemon's own last change to it). A search on kept listings that would end
// without candidates or with an error is done again without them.
int collect_oldest(CandidateList& list, const SearchRoot& root, UniqueFd& batch_dir,
                   SearchCache& cache = search_cache);

// The same, opening the monitored directory itself (for tests and tools).
int collect_oldest(CandidateList& list);

// Reads the next part of a batch too long to hold at once from its
// directory `batch_dir`. Returns 0 (entry_count is 0 when nothing is left),
// -1 with errno when the directory could not be read, -2 on a stop.
int refill_candidates(CandidateList& list, const SearchRoot& root, int batch_dir);

// What became of the candidate at the cursor.
enum class Deleted {
    removed,  // by us
    vanished, // by somebody else, before us
    kept,     // its removal failed
};

// Tells the kept listings that the cycle is about to delete the candidate at
// the cursor in the batch's directory `batch_dir`: a change from outside
// since the directory was listed, or since the last deletion was read back,
// must not pass for the daemon's own when this one is read back. Reads the directory's status where that can be.
void note_before_deletion(int batch_dir, SearchCache& cache = search_cache);

// Tells the kept listings about the cycle's deletion of the candidate at the
// cursor in the batch's directory `batch_dir`, before the cursor moves on.
void note_deletion(int batch_dir, Deleted what, SearchCache& cache = search_cache);

// Tells the kept listings that the cycle goes on `count` names into a new
// batch, passing over names that stay where they are.
void note_passed_over(size_t count, SearchCache& cache = search_cache);

// Tells the kept listings that the batch's directory was opened again for a
// later pass: what its deletions leave there can no longer be read back as
// the daemon's own change alone, since anybody may have written there
// during the pause.
void note_batch_reopened(SearchCache& cache = search_cache);

// Forgets every kept listing (another card, a reload, a dropped batch).
void forget_search_cache(SearchCache& cache = search_cache);

// Releases the batch; afterwards cursor and entry_count are 0.
void drop_candidates(CandidateList& list, SearchCache& cache = search_cache);
