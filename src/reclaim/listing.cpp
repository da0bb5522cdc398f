#include "reclaim/listing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "settings/ignore_list.h"
#include "settings/settings.h"

// Mount IDs that are never reused (Linux 6.8), for kernel headers older than that.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif
#include "support/stop_signal.h"

size_t listing_budget = 1380u << 10;
bool names_fold_case = false;
bool dotdot_names_parent = false;

namespace {

// statx tells mount points apart; where the kernel (or a sandbox) refuses
// it, fstatat does the rest of the run and mount points are told by device.
bool statx_unavailable = false;

void fill_from_stat(const struct stat& st, EntryStatus& status)
{
    status.dev = st.st_dev;
    status.ino = st.st_ino;
    status.mode = st.st_mode;
    status.mtime_sec = st.st_mtim.tv_sec;
    status.mtime_nsec = st.st_mtim.tv_nsec;
    status.ctime_sec = st.st_ctim.tv_sec;
    status.ctime_nsec = st.st_ctim.tv_nsec;
    status.size = static_cast<uint64_t>(st.st_size);
    status.blocks = static_cast<uint64_t>(st.st_blocks);
    status.nlink = st.st_nlink;
    status.mount_id = 0;
    status.mount_id_unique = false;
    status.mount_root = false;
    status.has_birth = false;
}

void fill_from_statx(const struct statx& x, EntryStatus& status)
{
    status.dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    status.ino = x.stx_ino;
    status.mode = x.stx_mode;
    status.mtime_sec = x.stx_mtime.tv_sec;
    status.mtime_nsec = x.stx_mtime.tv_nsec;
    status.ctime_sec = x.stx_ctime.tv_sec;
    status.ctime_nsec = x.stx_ctime.tv_nsec;
    status.size = x.stx_size;
    status.blocks = x.stx_blocks;
    status.nlink = x.stx_nlink;
    status.mount_id = (x.stx_mask & (STATX_MNT_ID | STATX_MNT_ID_UNIQUE)) ? x.stx_mnt_id : 0;
    // An emulator may claim the unique ID and give 0.
    status.mount_id_unique = (x.stx_mask & STATX_MNT_ID_UNIQUE) && x.stx_mnt_id != 0;
    status.mount_root = (x.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (x.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    status.has_birth = (x.stx_mask & STATX_BTIME) != 0;
    status.birth_sec = x.stx_btime.tv_sec;
    status.birth_nsec = x.stx_btime.tv_nsec;
}

bool is_dot_or_dot_dot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A name that holds a '/', or no character at all, is no name but a
// corrupted directory, or a crafted card: "../../etc/shadow" read from a
// card's directory would take a status read and a removal out of the tree.
// Kernels since 5.4 end such a listing there with EIO; older ones hand the
// name over. The daemon ends it there on every kernel alike.
bool is_bad_name(const char* name)
{
    return name[0] == '\0' || strchr(name, '/') != nullptr;
}

bool stopped_by(int error)
{
    return error == EINTR && stop_signal_number() != 0;
}

// Collects a listing within listing_budget: once it would hold more, only
// its oldest three quarters are kept, in place, and nothing newer than that
// is taken any more, so that whatever is kept in the end is the oldest part
// of the whole. No buffer grows past its share of the budget; the shares
// follow the mix of entries met so far, so a listing whose mix changes
// midway (thousands of files, then thousands of directories) may hold more
// than the budget in all, but never three times as much.
class Collector {
public:
    explicit Collector(Listing& listing) : listing_(listing) { listing_ = Listing{}; }

    void add(const char* name, int64_t mtime, const DirStamp* dir)
    {
        ++met_;
        if (!dir
            && (!listing_.has_file
                || key_before(listing_.newest_file.mtime, listing_.newest_file.name.c_str(), mtime, name)))
            set_key(listing_.has_file, listing_.newest_file, mtime, name);
        if (cut_ && !key_before(mtime, name, threshold_.mtime, threshold_.name.c_str())) {
            left_out(mtime, name, dir != nullptr);
            return;
        }
        size_t length = strlen(name) + 1;
        // Cut until there is room, or until this entry is among the newer
        // ones left out: what is kept stays the oldest part of the whole.
        while (!make_room(length, dir != nullptr)) {
            cut();
            if (!key_before(mtime, name, threshold_.mtime, threshold_.name.c_str())) {
                left_out(mtime, name, dir != nullptr);
                return;
            }
        }
        uint32_t dir_index = 0;
        if (dir) {
            listing_.dirs.push_back({*dir, met_});
            dir_index = static_cast<uint32_t>(listing_.dirs.size());
        }
        listing_.items.push_back({mtime, static_cast<uint32_t>(listing_.names.size()), dir_index});
        listing_.names.append(name, length);
    }

    void finish()
    {
        sort_items();
        if (cut_)
            listing_.cut_files_before_first_dir = has_cut_file_
                && (!listing_.has_dir
                    || key_before(cut_file_.mtime, cut_file_.name.c_str(), listing_.first_dir.mtime,
                                  listing_.first_dir.name.c_str()));
        listing_.complete = !cut_;
        if (cut_)
            listing_.cut_at = threshold_;
    }

private:
    static void set_key(bool& has, Key& key, int64_t mtime, const char* name)
    {
        has = true;
        key.mtime = mtime;
        key.name = name;
    }

    // Makes room for one more entry (a name of `length` bytes), within each
    // buffer's share of the budget. Small listings grow as usual; a large
    // one takes its whole share at once, so that no buffer is ever copied
    // while twice its size (pages not written to are not resident). Returns
    // false when the share is used up.
    bool make_room(size_t length, bool is_dir)
    {
        Listing& l = listing_;
        // Shares of the budget: names, records and directories' statuses as
        // an entry met so far costs them on average (a directory of event
        // folders is mostly statuses, one of recordings mostly names); each
        // holds 16 entries at least, whatever the budget.
        size_t count = l.items.size() + 1;
        size_t names = l.names.size() + length;
        size_t dirs = l.dirs.size() + (is_dir ? 1 : 0);
        size_t total = names + count * sizeof(ListedItem) + dirs * sizeof(ListedDir);
        size_t names_share = share_of(names, total);
        size_t dirs_share = share_of(dirs * sizeof(ListedDir), total);
        size_t items_share = listing_budget - std::min(listing_budget, names_share + dirs_share);
        if (l.names.size() + length > l.names.capacity()
            && !grow(l.names, l.names.size() + length, names_share, 16 * 256, 64u << 10))
            return false;
        if (l.items.size() == l.items.capacity() && !grow(l.items, l.items.size() + 1, items_share, 16, 4096))
            return false;
        if (is_dir && l.dirs.size() == l.dirs.capacity()
            && !grow(l.dirs, l.dirs.size() + 1, dirs_share, 16, 1024))
            return false;
        return true;
    }

    // The part of the budget that `part` of `total` bytes is.
    static size_t share_of(size_t part, size_t total)
    {
        return static_cast<size_t>(static_cast<double>(listing_budget) * static_cast<double>(part)
                                   / static_cast<double>(total));
    }

    template <typename Buffer>
    static bool grow(Buffer& buffer, size_t needed, size_t share_bytes, size_t least, size_t small)
    {
        size_t unit = sizeof(buffer[0]);
        size_t share = std::max<size_t>(share_bytes / unit, least);
        if (needed > share)
            return false;
        size_t capacity = buffer.capacity();
        size_t wanted = capacity < small ? std::max<size_t>(2 * capacity, 16) : share;
        buffer.reserve(std::min(std::max(wanted, needed), share));
        return true;
    }

    // A batch that reaches the end of the part held has every directory
    // held before it (passed over by then): the first directory after the
    // part, the oldest one left out, is where it ends.
    void left_out(int64_t mtime, const char* name, bool is_dir)
    {
        if (is_dir) {
            if (!listing_.has_dir || key_before(mtime, name, listing_.first_dir.mtime, listing_.first_dir.name.c_str()))
                set_key(listing_.has_dir, listing_.first_dir, mtime, name);
        } else if (!has_cut_file_ || key_before(mtime, name, cut_file_.mtime, cut_file_.name.c_str())) {
            set_key(has_cut_file_, cut_file_, mtime, name);
        }
    }

    void sort_items()
    {
        const Listing& l = listing_;
        std::sort(listing_.items.begin(), listing_.items.end(), [&l](const ListedItem& a, const ListedItem& b) {
            return key_before(a.mtime, l.name(a), b.mtime, l.name(b));
        });
    }

    // Keeps the oldest three quarters, moving their names and statuses
    // together in place: no second buffer, whatever the listing's size.
    void cut()
    {
        std::vector<ListedItem>& items = listing_.items;
        sort_items();
        size_t keep = std::max<size_t>(1, items.size() * 3 / 4);
        for (size_t i = keep; i < items.size(); ++i)
            left_out(items[i].mtime, listing_.name(items[i]), items[i].dir != 0);
        threshold_.mtime = items[keep - 1].mtime;
        threshold_.name = listing_.name(items[keep - 1]);
        cut_ = true;
        items.resize(keep);
        // In the order the names were stored (the directories too), so that
        // each moves only towards the start.
        std::sort(items.begin(), items.end(),
                  [](const ListedItem& a, const ListedItem& b) { return a.name_at < b.name_at; });
        size_t names_at = 0, dirs_at = 0;
        for (ListedItem& item : items) {
            size_t length = strlen(listing_.names.data() + item.name_at) + 1;
            memmove(listing_.names.data() + names_at, listing_.names.data() + item.name_at, length);
            item.name_at = static_cast<uint32_t>(names_at);
            names_at += length;
            if (item.dir) {
                listing_.dirs[dirs_at] = listing_.dirs[item.dir - 1];
                item.dir = static_cast<uint32_t>(++dirs_at);
            }
        }
        listing_.names.resize(names_at);
        listing_.dirs.resize(dirs_at);
    }

    Listing& listing_;
    uint32_t met_ = 0;
    bool cut_ = false;
    Key threshold_;
    bool has_cut_file_ = false;
    Key cut_file_;
};

// Calls `visit(name)` for every entry of the directory `fd` from its start
// (not "." and ".."), while visit returns 0. Returns 0, visit's non-zero
// result, -1 with errno when the listing failed, or -2 on a stop.
template <typename Visit>
int for_each_entry(int fd, bool rewind, Visit visit)
{
    if (rewind && lseek(fd, 0, SEEK_SET) != 0)
        return stopped_by(errno) ? -2 : -1;
    alignas(8) char buffer[32768];
    for (;;) {
        if (stop_signal_number() != 0)
            return -2;
        ssize_t length = getdents64(fd, buffer, sizeof buffer);
        if (length < 0)
            return stopped_by(errno) ? -2 : -1;
        if (length == 0)
            return 0;
        for (ssize_t at = 0; at < length;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (is_dot_or_dot_dot(entry->d_name))
                continue;
            if (is_bad_name(entry->d_name)) {
                errno = EIO;
                return -1;
            }
            if (int result = visit(entry->d_name))
                return result;
        }
    }
}

int status_with(int dir_fd, const char* name, int flags, EntryStatus& status)
{
    if (!statx_unavailable) {
        struct statx x;
        if (statx(dir_fd, name, flags | AT_STATX_SYNC_AS_STAT,
                  STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID | STATX_MNT_ID_UNIQUE, &x)
            == 0) {
            fill_from_statx(x, status);
            return 0;
        }
        if (errno != ENOSYS && errno != EPERM)
            return -1;
        statx_unavailable = true;
    }
    struct stat st;
    if (fstatat(dir_fd, name, &st, flags) != 0)
        return -1;
    fill_from_stat(st, status);
    return 0;
}

} // namespace

int status_at(int dir_fd, const char* name, EntryStatus& status)
{
    return status_with(dir_fd, name, AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0), status);
}

int path_status(const char* path, EntryStatus& status)
{
    return status_with(AT_FDCWD, path, 0, status);
}

bool is_native_fs(long fs_type)
{
    switch (static_cast<unsigned long>(fs_type)) {
    case 0xef53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0xf2f52010: // f2fs
    case 0x01021994: // tmpfs
    case 0x9123683e: // btrfs
        return true;
    default:
        return false;
    }
}

bool may_fold_case(long fs_type)
{
    switch (static_cast<unsigned long>(fs_type)) {
    case 0x4d44:     // FAT
    case 0x2011bab0: // exFAT
    case 0x65735546: // FUSE (exFAT and NTFS drivers among them)
    case 0x5346544e: // NTFS
    case 0x7366746e: // NTFS (ntfs3)
    case 0x482b:     // HFS+
        return true;
    default:
        return false;
    }
}

bool is_foreign(const EntryStatus& entry, const EntryStatus& parent, dev_t root_dev)
{
    return entry.dev != root_dev || entry.mount_root
        || (entry.mount_id != 0 && parent.mount_id != 0 && entry.mount_id != parent.mount_id);
}

DirStamp stamp_of(const EntryStatus& status)
{
    return {status.dev,       status.ino,        status.mtime_sec, status.mtime_nsec,
            status.ctime_sec, status.ctime_nsec, status.size,      status.nlink};
}

bool key_before(int64_t mtime_a, const char* name_a, int64_t mtime_b, const char* name_b)
{
    if (mtime_a != mtime_b)
        return mtime_a < mtime_b;
    return strcmp(name_a, name_b) < 0;
}

int holds_entries(int fd, ino_t parent_ino)
{
    alignas(8) char buffer[2048];
    bool holds = false;
    bool told = parent_ino == 0; // whether ".." still has to be checked
    for (;;) {
        ssize_t length = getdents64(fd, buffer, sizeof buffer);
        if (length < 0)
            return -1;
        if (length == 0)
            return holds ? 1 : 0;
        for (ssize_t at = 0; at < length;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (strcmp(entry->d_name, "..") == 0) {
                if (!told && entry->d_ino != parent_ino) {
                    errno = EXDEV;
                    return -1;
                }
                told = true;
                continue;
            }
            if (is_dot_or_dot_dot(entry->d_name))
                continue;
            if (is_bad_name(entry->d_name)) {
                errno = EIO;
                return -1;
            }
            holds = true;
            if (told)
                return 1;
        }
        // ".." comes with the first entries; once it is told, or when it
        // does not come along with them, the first entry answers.
        if (holds)
            return 1;
    }
}

namespace {

// On a file system that matches names without regard to case, a card can
// hold two names that differ only in case (keep.txt, KEEP.TXT; its driver
// never makes them, a crafted card has them), and the driver resolves both
// to the same file: what the name not on the ignore list reads and removes
// is the ignored file. Such a name is held back while the directory is
// read, and left out when the ignored name it folds onto turned up too.
struct HeldBack {
    std::string name;
    EntryStatus status;
};

bool folds_onto(const char* name, const char* ignored)
{
    return strcasecmp(name, ignored) == 0;
}

// Whether `name` folds onto a name of the ignore list (but is none).
bool folds_onto_ignored(const char* name)
{
    const IgnoreList& list = settings.ignore_list;
    if (!names_fold_case || !list.present)
        return false;
    for (size_t i = 0; i < list.count; ++i)
        if (folds_onto(name, list.names[i].get()))
            return true;
    return false;
}

bool folds_onto_any(const std::string& name, const std::vector<std::string>& met)
{
    return std::any_of(met.begin(), met.end(),
                       [&](const std::string& ignored) { return folds_onto(name.c_str(), ignored.c_str()); });
}

// Walks the entries of `dir_fd` for a listing: reads each one's status,
// leaves out ignored names, entries that vanished since the listing and
// those `keep` refuses, and hands the others to `take` (0, or -2 on a
// stop); a name that folds onto an ignored one only once the walk is done,
// and only when that ignored name did not turn up. Returns 0, -1 with errno
// when the directory could not be read, or -2 on a stop.
template <typename Keep, typename Take>
int for_each_candidate(int dir_fd, bool rewind, Keep keep, Take take)
{
    std::vector<std::string> ignored_met;
    std::vector<HeldBack> held_back;
    int result = for_each_entry(dir_fd, rewind, [&](const char* name) {
        if (is_ignored(name)) {
            if (names_fold_case)
                ignored_met.emplace_back(name);
            return 0;
        }
        EntryStatus status;
        if (status_at(dir_fd, name, status) != 0)
            return stopped_by(errno) ? -2 : 0; // vanished since the listing
        if (!keep(status))
            return 0;
        if (folds_onto_ignored(name)) {
            held_back.push_back({name, status});
            return 0;
        }
        return take(name, status);
    });
    for (size_t i = 0; result == 0 && i < held_back.size(); ++i)
        if (!folds_onto_any(held_back[i].name, ignored_met))
            result = take(held_back[i].name.c_str(), held_back[i].status);
    return result;
}

} // namespace

int list_for_search(int dir_fd, bool rewind, const EntryStatus& dir_status, dev_t root_dev, Listing& listing,
                    std::vector<std::string>& emptied, const KnownNotEmpty* known, size_t* verdicts_used,
                    const Key* after)
{
    Collector collector(listing);
    // Nothing on another file system frees space on this one, and a mount
    // point may bring in a tree from outside.
    auto keep = [&](const EntryStatus& status) { return !is_foreign(status, dir_status, root_dev); };
    auto take = [&](const char* name, const EntryStatus& status) {
        if (after && !key_before(after->mtime, after->name.c_str(), status.mtime_sec, name))
            return 0;
        if (!S_ISDIR(status.mode)) {
            collector.add(name, status.mtime_sec, nullptr);
            return 0;
        }
        DirStamp stamp = stamp_of(status);
        if (known) {
            const DirStamp* seen = known->find(name);
            if (seen && *seen == stamp) {
                if (verdicts_used)
                    ++*verdicts_used;
                collector.add(name, status.mtime_sec, &stamp);
                return 0;
            }
        }
        int child = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0)
            return stopped_by(errno) ? -2 : 0;
        int held = holds_entries(child, dotdot_names_parent ? dir_status.ino : 0);
        int error = errno;
        close(child);
        if (held < 0) // unreadable: neither empty nor a way down
            return stopped_by(error) ? -2 : 0;
        if (held == 0) {
            emptied.emplace_back(name);
            return 0;
        }
        collector.add(name, status.mtime_sec, &stamp);
        return 0;
    };
    if (int result = for_each_candidate(dir_fd, rewind, keep, take); result != 0)
        return result;
    collector.finish();
    return 0;
}

int list_for_refill(int dir_fd, const EntryStatus& dir_status, dev_t root_dev, const RefillRange& range,
                    Listing& listing)
{
    Collector collector(listing);
    auto keep = [&](const EntryStatus& status) {
        return !S_ISDIR(status.mode) && !is_foreign(status, dir_status, root_dev);
    };
    auto take = [&](const char* name, const EntryStatus& status) {
        int64_t mtime = status.mtime_sec;
        if (!key_before(range.after.mtime, range.after.name.c_str(), mtime, name)
            || (range.bounded && !key_before(mtime, name, range.before.mtime, range.before.name.c_str()))
            || key_before(range.newest.mtime, range.newest.name.c_str(), mtime, name))
            return 0;
        collector.add(name, mtime, nullptr);
        return 0;
    };
    if (int result = for_each_candidate(dir_fd, true, keep, take); result != 0)
        return result;
    collector.finish();
    return 0;
}

bool KnownNotEmpty::add(const char* name, const DirStamp& stamp, size_t budget)
{
    size_t length = strlen(name) + 1;
    if (names.size() + length + (dirs.size() + 1) * sizeof(Dir) > budget)
        return false;
    dirs.push_back({static_cast<uint32_t>(names.size()), stamp});
    names.append(name, length);
    return true;
}

void KnownNotEmpty::seal()
{
    const char* base = names.data();
    std::sort(dirs.begin(), dirs.end(),
              [base](const Dir& a, const Dir& b) { return strcmp(base + a.name_at, base + b.name_at) < 0; });
}

const DirStamp* KnownNotEmpty::find(const char* name) const
{
    const char* base = names.data();
    auto at = std::lower_bound(dirs.begin(), dirs.end(), name,
                               [base](const Dir& dir, const char* wanted) { return strcmp(base + dir.name_at, wanted) < 0; });
    return at != dirs.end() && strcmp(base + at->name_at, name) == 0 ? &at->stamp : nullptr;
}

void reorder_item(Listing& listing, size_t index, size_t from)
{
    ListedItem item = listing.items[index];
    listing.items.erase(listing.items.begin() + static_cast<ptrdiff_t>(index));
    const Listing& l = listing;
    auto place = std::lower_bound(listing.items.begin() + static_cast<ptrdiff_t>(from), listing.items.end(), item,
                                  [&l](const ListedItem& a, const ListedItem& b) {
                                      return key_before(a.mtime, l.name(a), b.mtime, l.name(b));
                                  });
    listing.items.insert(place, item);
}

void erase_item(Listing& listing, size_t index)
{
    if (index == listing.begin)
        ++listing.begin;
    else
        listing.items.erase(listing.items.begin() + static_cast<ptrdiff_t>(index));
}
