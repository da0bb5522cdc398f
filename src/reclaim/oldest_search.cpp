#include "reclaim/oldest_search.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "settings/settings.h"
#include "support/output.h"
#include "support/stop_signal.h"
#include "support/text.h"

char scan_path[scan_path_size];
size_t scan_root_length = 0;
CachePolicy cache_policy;

namespace {

constexpr size_t longest_path = 510;

// A directory's listing kept from one search to the next.
struct CachedLevel {
    std::string name; // in the directory above; "" for the monitored directory
    DirStamp stamp;   // as listed, or as read back after our own last change
    bool trusted = false;
    Listing listing;
};

// The listings along the path the last search took, the monitored
// directory first.
std::vector<CachedLevel> cache;
// Whether the last level is the batch's directory, kept because entries
// follow the batch there, and where the batch's next name stands in it.
bool batch_level_kept = false;
size_t batch_item = 0;
// Whether the card's file system keeps exact times, so that our own change
// read back at once proves later that nothing else changed.
bool exact_times = false;

// One directory of the way down during a search.
struct Level {
    int fd;
    UniqueFd owned;
    EntryStatus status;
    size_t pos;          // this search's place in the listing
    bool reused;         // its listing comes from an earlier search
    bool changed = false; // this search removes something in it
    size_t scan_length;  // scan_path's length for it
};

// What a search prints and removes, done once its outcome is known: a
// search on kept listings that fails is done again for real, and must not
// have printed or removed anything by then.
struct Action {
    bool remove; // "Delete empty dir" and the removal; otherwise "skip dir"
    size_t level;
    int fd;
    std::string parent;
    std::string name;
};

enum class Outcome { found, error, stopped, stale };

int64_t now_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int64_t ns_of(int64_t sec, int64_t nsec)
{
    return sec * 1'000'000'000 + nsec;
}

// Whether a directory listed at `read_at` had been left alone long enough
// before that for any later change to show in its times.
bool settled(const EntryStatus& status, int64_t read_at)
{
    int64_t changed = std::max(ns_of(status.mtime_sec, status.mtime_nsec), ns_of(status.ctime_sec, status.ctime_nsec));
    return read_at - changed >= cache_policy.settle_ns;
}

bool keeps_exact_times(long fs_type)
{
    switch (static_cast<unsigned long>(fs_type)) {
    case 0x01021994: // tmpfs
    case 0xef53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683e: // btrfs
    case 0xf2f52010: // f2fs
        return true;
    default:
        return false;
    }
}

void compact(Listing& listing)
{
    if (listing.begin > 0) {
        listing.items.erase(listing.items.begin(), listing.items.begin() + static_cast<ptrdiff_t>(listing.begin));
        listing.begin = 0;
    }
}

// Sets scan_path for the search from the monitored directory; a "./" path
// is made absolute from the working directory.
int start_scan_path()
{
    const char* dir = settings.monitor_dir;
    if (dir[0] == '.' && dir[1] == '/') {
        std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
        if (!cwd)
            return -1;
        std::string full = std::string(cwd.get()) + (dir + 1);
        copy_cut_n(scan_path, sizeof scan_path, full.c_str(), longest_path);
        if (full.size() > longest_path) {
            say("Directory string %s... is too long, not support currently\n", Printable(scan_path).c_str());
            return -1;
        }
    } else {
        copy_cut(scan_path, sizeof scan_path, dir);
    }
    scan_root_length = strlen(scan_path);
    return 0;
}

class Search {
public:
    Search(const SearchRoot& root, bool use_cache) : root_(root), use_cache_(use_cache) {}

    Outcome run(CandidateList& list, UniqueFd& batch_dir);

private:
    Outcome list_level(size_t depth);
    void take_batch(CandidateList& list, size_t end, UniqueFd& batch_dir);
    void commit();

    const SearchRoot& root_;
    bool use_cache_;
    bool any_reused_ = false;
    dev_t root_dev_ = 0;
    std::vector<Level> walk_;
    std::vector<UniqueFd> passed_; // levels left behind, kept open for the removals
    std::vector<Action> actions_;
};

// Lists the directory of walk_[depth] for real into cache[depth].
Outcome Search::list_level(size_t depth)
{
    Level& level = walk_[depth];
    CachedLevel& kept = cache[depth];
    std::vector<std::string> emptied;
    int64_t read_at = now_ns();
    int result = list_for_search(level.fd, depth == 0, level.status, root_dev_, kept.listing, emptied);
    if (result == -2)
        return Outcome::stopped;
    if (result != 0) {
        if (any_reused_)
            return Outcome::stale;
        commit();
        say("Scan directory '%s' error\n", Printable(scan_path).c_str());
        return Outcome::error;
    }
    for (std::string& name : emptied)
        actions_.push_back({true, depth, level.fd, "", std::move(name)});
    level.changed = !emptied.empty();
    kept.stamp = stamp_of(level.status);
    kept.trusted = settled(level.status, read_at);
    level.pos = kept.listing.begin;
    return Outcome::found;
}

Outcome Search::run(CandidateList& list, UniqueFd& batch_dir)
{
    Level top{root_.fd.fd, UniqueFd(), {}, 0, false, false, scan_root_length};
    if (status_at(root_.fd.fd, "", top.status) != 0) {
        say("%s does not exist\n", Printable(settings.monitor_dir).c_str());
        return Outcome::error;
    }
    root_dev_ = top.status.dev;
    walk_.push_back(std::move(top));
    if (use_cache_ && !cache.empty() && cache[0].trusted && cache[0].stamp == stamp_of(walk_[0].status)) {
        walk_[0].reused = any_reused_ = true;
        compact(cache[0].listing);
    } else {
        cache.clear();
        cache.emplace_back();
        if (Outcome outcome = list_level(0); outcome != Outcome::found)
            return outcome;
    }

    for (;;) {
        if (stop_signal_number() != 0)
            return Outcome::stopped;
        size_t depth = walk_.size() - 1;
        Level& level = walk_[depth];
        Listing& listing = cache[depth].listing;

        if (level.pos == listing.items.size()) {
            if (depth == 0) {
                if (any_reused_)
                    return Outcome::stale;
                commit();
                say("Directory is empty or there is no file to be deleted, the reserved space is too big!!!\n");
                return Outcome::error;
            }
            // Nothing eligible here: passed over for the rest of this search.
            char* slash = strrchr(scan_path, '/');
            *slash = '\0';
            actions_.push_back({false, depth, -1, scan_path, slash + 1});
            passed_.push_back(std::move(level.owned));
            walk_.pop_back();
            walk_.back().pos += 1;
            continue;
        }

        const ListedItem item = listing.items[level.pos];
        const char* name = listing.name(item);
        if (!item.dir)
            break; // a batch: the names up to the first directory

        UniqueFd child(openat(level.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        EntryStatus status;
        if (!child.valid() || status_at(child.fd, "", status) != 0 || is_foreign(status, level.status, root_dev_)) {
            if (errno == EINTR && stop_signal_number() != 0)
                return Outcome::stopped;
            if (any_reused_)
                return Outcome::stale;
            commit();
            say("Warning: Fail to chdir to %s\n", Printable(name).c_str());
            return Outcome::error;
        }
        DirStamp& listed = listing.dirs[item.dir - 1];
        if (level.reused && stamp_of(status) != listed) {
            // Changed since it was listed (by us, mostly: a batch deleted in
            // it): as a fresh listing would see it now.
            int held = holds_entries(child.fd);
            if (held <= 0) {
                if (held < 0 && errno == EINTR && stop_signal_number() != 0)
                    return Outcome::stopped;
                if (held == 0) {
                    actions_.push_back({true, depth, level.fd, "", name});
                    level.changed = true;
                }
                erase_item(listing, level.pos);
                level.pos = std::max(level.pos, listing.begin);
                continue;
            }
            listed = stamp_of(status);
            listing.items[level.pos].mtime = status.mtime_sec;
            reorder_item(listing, level.pos, level.pos);
            if (listing.items[level.pos].name_at != item.name_at)
                continue; // no longer the oldest
        }

        size_t length = strlen(scan_path);
        std::string extended = std::string(scan_path, length) + "/" + name;
        copy_cut(scan_path, sizeof scan_path, extended.c_str());
        if (extended.size() > longest_path) {
            if (any_reused_)
                return Outcome::stale;
            commit();
            say("Directory string %s... is too long, not support currently\n", Printable(scan_path).c_str());
            return Outcome::error;
        }

        size_t below = depth + 1;
        bool reuse = use_cache_ && cache.size() > below && cache[below].name == name && cache[below].trusted
            && cache[below].stamp == stamp_of(status);
        int child_fd = child.fd;
        walk_.push_back({child_fd, std::move(child), status, 0, reuse, false, extended.size()});
        if (reuse) {
            any_reused_ = true;
            compact(cache[below].listing);
            walk_[below].pos = 0;
        } else {
            std::string child_name = name; // `name` lives in a listing the cache may move
            cache.resize(below);
            cache.emplace_back();
            cache[below].name = std::move(child_name);
            if (Outcome outcome = list_level(below); outcome != Outcome::found)
                return outcome;
        }
    }

    size_t depth = walk_.size() - 1;
    Level& level = walk_[depth];
    Listing& listing = cache[depth].listing;
    size_t end = level.pos;
    while (end < listing.items.size() && !listing.items[end].dir)
        ++end;
    if (level.reused) {
        // A kept listing's files are checked before they are handed out: a
        // file written to since is no longer where its age put it.
        for (size_t i = level.pos; i < end; ++i) {
            EntryStatus status;
            if (status_at(level.fd, listing.name(listing.items[i]), status) != 0 || S_ISDIR(status.mode)
                || status.mtime_sec != listing.items[i].mtime)
                return Outcome::stale;
        }
    }
    take_batch(list, end, batch_dir);
    commit();
    return Outcome::found;
}

void Search::take_batch(CandidateList& list, size_t end, UniqueFd& batch_dir)
{
    size_t depth = walk_.size() - 1;
    Level& level = walk_[depth];
    Listing& listing = cache[depth].listing;

    list.names.clear();
    for (size_t i = level.pos; i < end; ++i) {
        const char* name = listing.name(listing.items[i]);
        list.names.append(name, strlen(name) + 1);
    }
    list.entry_count = static_cast<int32_t>(end - level.pos);
    list.cursor = 0;
    list.next_at = 0;
    list.root = dir_id_of(walk_[0].status);
    list.dir = dir_id_of(level.status);
    // The batch's directory is on the monitored directory's mount.
    list.dir.mount_id = list.root.mount_id;
    list.more = !listing.complete && end == listing.items.size() && listing.cut_files_before_first_dir;
    if (list.more) {
        const ListedItem& last = listing.items[end - 1];
        list.rest.after = {last.mtime, listing.name(last)};
        list.rest.bounded = listing.has_dir;
        list.rest.before = listing.first_dir;
        list.rest.newest = listing.newest_file;
    }

    if (level.owned.valid())
        batch_dir = std::move(level.owned);
    else
        batch_dir = UniqueFd(fcntl(level.fd, F_DUPFD_CLOEXEC, 0));
    level.fd = batch_dir.fd;

    // The batch's own listing is kept only when something follows the batch
    // there; a listing cut short is never kept.
    cache.resize(walk_.size());
    batch_level_kept = listing.complete && end < listing.items.size();
    batch_item = level.pos;
    if (!batch_level_kept)
        cache.pop_back();
}

void Search::commit()
{
    for (const Action& action : actions_) {
        if (!action.remove) {
            say("skip dir %s/%s\n", Printable(action.parent).c_str(), Printable(action.name).c_str());
            continue;
        }
        say("Delete empty dir %s\n", Printable(action.name).c_str());
        if (unlinkat(action.fd, action.name.c_str(), AT_REMOVEDIR) != 0 && action.level < cache.size())
            cache[action.level].trusted = false; // it was not empty after all
    }
    actions_.clear();
    for (size_t depth = 0; depth < walk_.size() && depth < cache.size(); ++depth) {
        if (!walk_[depth].changed)
            continue;
        EntryStatus status;
        CachedLevel& kept = cache[depth];
        if (status_at(walk_[depth].fd, "", status) == 0) {
            kept.stamp = stamp_of(status);
            kept.trusted = kept.trusted && exact_times;
        } else {
            kept.trusted = false;
        }
    }
}

} // namespace

DirId dir_id_of(const EntryStatus& status)
{
    return {status.dev, status.ino, status.mount_id, status.has_birth, status.birth_sec, status.birth_nsec};
}

bool same_dir(const DirId& then, const DirId& now)
{
    if (then.dev != now.dev || then.ino != now.ino)
        return false;
    if (then.mount_id != 0 && now.mount_id != 0 && then.mount_id != now.mount_id)
        return false;
    if (then.has_birth && now.has_birth && (then.birth_sec != now.birth_sec || then.birth_nsec != now.birth_nsec))
        return false;
    return true;
}

void advance_candidate(CandidateList& list)
{
    list.next_at += strlen(list.names.data() + list.next_at) + 1;
    ++list.cursor;
}

int open_search_root(SearchRoot& root)
{
    root.fd = UniqueFd(open(settings.monitor_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.fd.valid() || status_at(root.fd.fd, "", root.status) != 0)
        return -1;
    struct statfs usage;
    root.fs_type = fstatfs(root.fd.fd, &usage) == 0 ? static_cast<long>(usage.f_type) : 0;
    return 0;
}

int collect_oldest(CandidateList& list, const SearchRoot& root, UniqueFd& batch_dir)
{
    list.entry_count = 0;
    list.cursor = 0;
    list.next_at = 0;
    list.more = false;
    batch_level_kept = false;
    if (start_scan_path() != 0)
        return -1;
    exact_times = keeps_exact_times(root.fs_type);
    if (!cache.empty() && (cache[0].stamp.dev != root.status.dev || cache[0].stamp.ino != root.status.ino))
        cache.clear();

    Outcome outcome = Search(root, cache_policy.enabled && !cache.empty()).run(list, batch_dir);
    if (outcome == Outcome::stale) {
        cache.clear();
        drop_candidates(list);
        scan_path[scan_root_length] = '\0';
        outcome = Search(root, false).run(list, batch_dir);
    }
    if (outcome != Outcome::found) {
        drop_candidates(list);
        batch_dir.reset();
        if (outcome == Outcome::error)
            cache.clear();
        return -1;
    }
    return 0;
}

int collect_oldest(CandidateList& list)
{
    SearchRoot root;
    if (open_search_root(root) != 0) {
        list.entry_count = 0;
        list.cursor = 0;
        say("%s does not exist\n", Printable(settings.monitor_dir).c_str());
        return -1;
    }
    UniqueFd batch_dir;
    return collect_oldest(list, root, batch_dir);
}

int refill_candidates(CandidateList& list, const SearchRoot& root, int batch_dir)
{
    EntryStatus status;
    if (status_at(batch_dir, "", status) != 0)
        return errno == EINTR && stop_signal_number() != 0 ? -2 : -1;
    Listing part;
    if (int result = list_for_refill(batch_dir, status, root.status.dev, list.rest, part))
        return result;
    list.names.clear();
    for (const ListedItem& item : part.items) {
        const char* name = part.name(item);
        list.names.append(name, strlen(name) + 1);
    }
    list.entry_count = static_cast<int32_t>(part.items.size());
    list.cursor = 0;
    list.next_at = 0;
    list.more = !part.complete;
    if (!part.items.empty())
        list.rest.after = {part.items.back().mtime, part.name(part.items.back())};
    return 0;
}

void note_deletion(int batch_dir, Deleted what)
{
    if (!batch_level_kept || cache.empty())
        return;
    CachedLevel& level = cache.back();
    if (what == Deleted::kept) {
        ++batch_item; // still there, where a fresh listing would find it
        return;
    }
    erase_item(level.listing, batch_item);
    batch_item = std::max(batch_item, level.listing.begin);
    EntryStatus status;
    // Somebody else removed a vanished one: what else changed is not known.
    if (what == Deleted::removed && status_at(batch_dir, "", status) == 0) {
        level.stamp = stamp_of(status);
        level.trusted = level.trusted && exact_times;
    } else {
        level.trusted = false;
    }
}

void forget_search_cache()
{
    cache.clear();
    batch_level_kept = false;
}

void drop_candidates(CandidateList& list)
{
    std::string().swap(list.names);
    list.cursor = 0;
    list.entry_count = 0;
    list.next_at = 0;
    list.more = false;
    batch_level_kept = false;
}
