#pragma once

// Reading one directory of the monitored tree: every entry's status is read
// once, without following links, and the listing is kept in one buffer of
// names and a small record per entry, in the order of deletion.

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// What one status read tells of an entry.
struct EntryStatus {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;
    int64_t ctime_sec = 0, ctime_nsec = 0;
    uint64_t size = 0;
    uint64_t blocks = 0; // what it occupies, in 512-byte units
    uint64_t nlink = 0;
    uint64_t mount_id = 0; // 0 when the kernel does not tell it
    bool mount_id_unique = false; // never given to another mount (kernels since 6.8)
    bool mount_root = false; // known to be the root of a mount
    bool has_birth = false;  // the file system keeps creation times
    int64_t birth_sec = 0, birth_nsec = 0;
};

// Reads the status of `name` in the directory `dir_fd` without following a
// link, or of `dir_fd` itself when `name` is "". Returns 0, or -1 with errno.
int status_at(int dir_fd, const char* name, EntryStatus& status);

// Reads the status of what `path` leads to, following links. Returns 0, or
// -1 with errno.
int path_status(const char* path, EntryStatus& status);

// Whether `entry`, found in a directory whose status is `parent`, is the
// root of a mount (a bind mount of the same file system included) or lies on
// another file system than `root_dev`: such an entry is never entered,
// listed or deleted through.
bool is_foreign(const EntryStatus& entry, const EntryStatus& parent, dev_t root_dev);

// What tells whether a directory changed since it was seen.
struct DirStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;
    int64_t ctime_sec = 0, ctime_nsec = 0;
    uint64_t size = 0;
    uint64_t nlink = 0;
    friend bool operator==(const DirStamp&, const DirStamp&) = default;
};
DirStamp stamp_of(const EntryStatus& status);

// The place of an entry in the order of deletion: older modification time
// (whole seconds) first, equal times by name in byte order.
struct Key {
    int64_t mtime = 0;
    std::string name;
};
bool key_before(int64_t mtime_a, const char* name_a, int64_t mtime_b, const char* name_b);

struct ListedItem {
    int64_t mtime;    // whole seconds
    uint32_t name_at; // offset of its name in Listing::names
    uint32_t dir;     // 0 for anything but a directory, else 1 + its index in Listing::dirs
};

// A directory of a listing: its status when it was listed, and its place
// in the order the listing met the entries.
struct ListedDir {
    DirStamp stamp;
    uint32_t met;
};

struct Listing {
    std::string names;             // the names, each closed by NUL
    std::vector<ListedItem> items; // in the order of deletion; those before `begin` are gone
    std::vector<ListedDir> dirs;   // for the directories among the items
    size_t begin = 0;
    // A directory too large to hold: only its oldest entries are kept. A
    // batch taken from it is read again, in parts, from the directory.
    bool complete = true;
    bool cut_files_before_first_dir = false; // files left out that come before first_dir
    bool has_dir = false;                    // the oldest directory left out of the part
    Key first_dir;
    bool has_file = false; // the newest non-directory
    Key newest_file;
    // Where the directory is held in part: the newest entry kept. Every
    // entry up to it is held, none after it.
    Key cut_at;

    const char* name(const ListedItem& item) const { return names.data() + item.name_at; }
    size_t size() const { return items.size() - begin; }
};

// The most a listing may hold, names and records together, before it keeps
// only its oldest part. Tests lower it.
extern size_t listing_budget;

// Whether the card's file system may match names without regard to case
// (FAT, exFAT, NTFS, HFS+, any FUSE one): a listing that holds an ignored
// name then also leaves out the names that differ from it only in case,
// which such a file system resolves to the ignored file. Set by the search
// from the monitored directory's file system.
extern bool names_fold_case;

// Whether a file system of type `fs_type` (statfs's f_type) may match names
// without regard to case.
bool may_fold_case(long fs_type);

// Whether the card's file system keeps a directory's ".." entry as the
// directory it lies in (ext2/3/4, xfs, f2fs on disk; tmpfs and btrfs from
// the kernel's own tree). A crafted card can give a directory a second name
// in another directory (an entry written by hand that the kernel follows):
// its ".." then names its first parent, and the probe of a subdirectory
// leaves such a second name out, as it leaves out a mount point. Set by the
// search from the monitored directory's file system.
extern bool dotdot_names_parent;

// Whether a file system of type `fs_type` (statfs's f_type) is one of
// Linux's own (ext2/3/4, xfs, btrfs, f2fs, tmpfs): it keeps exact times, so
// that our own change to a directory, read back at once, shows any other,
// and its ".." entries name the directories they lie in.
bool is_native_fs(long fs_type);

// Subdirectories seen to hold something, by name, with their status when
// that was seen (settled by then): while a subdirectory's status is still
// the same, it still holds something, and need not be looked into again.
struct KnownNotEmpty {
    struct Dir {
        uint32_t name_at; // in `names`
        DirStamp stamp;
    };
    std::string names;     // each closed by NUL
    std::vector<Dir> dirs; // sorted by name, once filled

    // Adds one, within `budget` bytes in all; returns false when full.
    bool add(const char* name, const DirStamp& stamp, size_t budget);
    // Sorts what was added, for find().
    void seal();
    // The status `name` was seen with, or nullptr.
    const DirStamp* find(const char* name) const;
    bool empty() const { return dirs.empty(); }
};

// Reads the directory `dir_fd` (whose status is `dir_status`; from its start
// again when `rewind`, for a descriptor listed before) for a search:
// "." and "..", ignored names (and, where names_fold_case, names that
// differ from one listed only in case), entries that vanished, mount points and
// entries on another file system than `root_dev` are left out; each
// directory is opened to see whether it holds anything (unless `known`
// says so for its present status; `*verdicts_used` counts those), and the
// names of empty ones are appended to `emptied` (the caller removes them)
// and left out too. A directory whose own listing fails is left out
// silently. With `after`, only the entries after it in the order of
// deletion are read (and looked into): the rest of a directory held in
// part. Returns 0, -1 with errno when the directory could not be read, or
// -2 when a stop signal came.
int list_for_search(int dir_fd, bool rewind, const EntryStatus& dir_status, dev_t root_dev, Listing& listing,
                    std::vector<std::string>& emptied, const KnownNotEmpty* known = nullptr,
                    size_t* verdicts_used = nullptr, const Key* after = nullptr);

// The part of a batch still to be read from its directory: entries after
// `after` (in the order of deletion), before `before` when `bounded`, and no
// newer than `newest`.
struct RefillRange {
    Key after;
    bool bounded = false;
    Key before;
    Key newest;
};

// Reads the next part of a batch from `dir_fd`: its non-directories within
// `range`, filtered like a search (ignored names, mount points and other
// file systems left out), without opening or removing anything. Returns
// like list_for_search.
int list_for_refill(int dir_fd, const EntryStatus& dir_status, dev_t root_dev, const RefillRange& range,
                    Listing& listing);

// Whether the open directory `fd` holds anything besides "." and "..":
// 1 when it does, 0 when it does not, -1 with errno when its listing failed,
// or with EXDEV when `parent_ino` is not 0 and its ".." entry names another
// directory than that one (a second name of a directory elsewhere).
int holds_entries(int fd, ino_t parent_ino = 0);

// Puts the item at `index` (at or after `listing.begin`) where its key now
// belongs among the items from `from` on.
void reorder_item(Listing& listing, size_t index, size_t from);

// Takes the item at `index` out of the listing.
void erase_item(Listing& listing, size_t index);
