#include "reclaim/oldest_search.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "reclaim/deletion.h"
#include "settings/settings.h"
#include "support/output.h"
#include "support/stop_signal.h"
#include "support/text.h"

char scan_path[scan_path_size];
size_t scan_root_length = 0;
CachePolicy cache_policy;
SearchCache search_cache;

namespace {

constexpr size_t longest_path = 510;
// What the listings set aside may hold in all.
constexpr size_t aside_budget = 256u << 10;

// A directory the search went into. Those on the way down are held open;
// one passed over is closed (a card may hold more such directories than a
// process may hold descriptors) and opened again only for a removal in it.
struct Level {
    int fd;
    UniqueFd owned;
    EntryStatus status;
    size_t depth;
    long parent;           // the level it was entered from, -1 for the monitored directory
    uint32_t name_at;      // its entry in the parent's listing
    std::string name;      // its name in the parent, "" for the monitored directory
    size_t pos = 0;        // this search's place in its listing
    bool reused = false;   // its listing comes from an earlier search
    bool changed = false;  // this search removes something in it
    bool read_before = false; // its descriptor was read from: list it from the start again
    bool on_path = true;   // still on the way down (not passed over)
};

// What a search prints and removes, done once its outcome is known: a
// search on kept listings that fails is done again for real, and must not
// have printed or removed anything by then.
struct Action {
    bool remove; // "Delete empty dir" and the removal; otherwise "skip dir"
    size_t level; // in Search::levels_seen_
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

// Whether the wall clock was set back since the last search: where it was,
// the times of the directories listed since may repeat or mislead. Keeps
// the clock's offset from the monotonic one, which only a setting of the
// clock changes (the rates of both follow the same adjustments). The wall
// clock is read between two readings of the monotonic one, so the offset
// is known to lie between two bounds: a pause between the readings (a
// loaded machine) widens them and never passes for a clock set back, which
// would have every kept listing read again.
bool wall_clock_went_back(SearchCache& cache)
{
    int64_t before = monotonic_ns();
    int64_t wall = now_ns();
    int64_t after = monotonic_ns();
    bool back = cache.clock_known && wall - before < cache.clock_offset_ns - 1'000'000;
    cache.clock_known = true;
    cache.clock_offset_ns = wall - after; // the least the offset can be
    return back;
}

// Whether a directory's times on the file system `fs_type` change with
// every entry made, removed or renamed in it: not where a driver in user
// space (FUSE) decides what they show.
bool times_show_every_change(long fs_type)
{
    return static_cast<unsigned long>(fs_type) != 0x65735546;
}

// A time in nanoseconds; one beyond what 64 bits hold (before 1678 or
// after 2262, which a card's crafted entries may carry) is held at the end
// of the range.
int64_t ns_of(int64_t sec, int64_t nsec)
{
    int64_t ns;
    if (__builtin_mul_overflow(sec, int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, nsec, &ns))
        return sec < 0 ? INT64_MIN : INT64_MAX;
    return ns;
}

// When a directory whose status is `stamp` last changed.
int64_t changed_ns(const DirStamp& stamp)
{
    return std::max(ns_of(stamp.mtime_sec, stamp.mtime_nsec), ns_of(stamp.ctime_sec, stamp.ctime_nsec));
}

// Whether a directory listed at `read_at`, last changed from outside at
// `changed`, had been left alone long enough before that for any later
// change to show in its times.
bool settled(int64_t changed, int64_t read_at)
{
    int64_t since;
    if (__builtin_sub_overflow(read_at, changed, &since))
        return changed < read_at;
    return since >= cache_policy.settle_ns;
}

// Whether the kept `level` may stand for the directory whose status is now
// `status`. A listing read in part does so only as far as its part goes
// (see within_part).
bool reusable(const CachedLevel& level, const EntryStatus& status)
{
    return level.trusted && level.stamp == stamp_of(status);
}

// Whether the items of a kept listing read in part, from `index` on, are
// still the oldest of their directory: a subdirectory our own changes gave
// a newer time may have moved past the part, where a fresh listing would
// find newer entries than the part before it, and what the part sums up of
// the rest (its first subdirectory, files left out before it) is not kept
// up to date.
bool within_part(const Listing& listing, size_t index)
{
    if (listing.complete)
        return true;
    if (index >= listing.items.size())
        return false;
    const ListedItem& item = listing.items[index];
    return !key_before(listing.cut_at.mtime, listing.cut_at.name.c_str(), item.mtime, listing.name(item));
}

// Whether `level` was kept of the directory whose status is `status`.
bool same_directory(const CachedLevel& level, const EntryStatus& status)
{
    return level.stamp.dev == status.dev && level.stamp.ino == status.ino;
}

// Notes our own change to the directory of `level`, read back as `status`
// (or unreadable) at once.
void note_own_change(CachedLevel& level, bool known, const EntryStatus& status, bool exact_times)
{
    // Times in whole seconds (ext4 with small inodes) would not show a
    // change from outside within the same second: a change we just made
    // leaves a time with a part of a second wherever they are finer.
    exact_times = exact_times && (status.ctime_nsec != 0 || status.mtime_nsec != 0);
    level.stamp = known ? stamp_of(status) : DirStamp{};
    level.trusted = known && level.trusted && exact_times;
    level.history.has_own = known && exact_times;
    level.history.own = level.stamp;
}

size_t bytes_of(const CachedLevel& level)
{
    const Listing& l = level.listing;
    return l.names.capacity() + l.items.capacity() * sizeof(ListedItem) + l.dirs.capacity() * sizeof(ListedDir)
        + level.touched.capacity() * sizeof(uint32_t) + sizeof level;
}

// Moves the kept listings from `depth` down aside: the way down leaves them
// here. Only complete, trusted ones are worth keeping; the oldest go first
// when the budget is spent.
void set_aside(SearchCache& cache, size_t depth)
{
    for (size_t i = depth; i < cache.levels.size(); ++i)
        if (cache.levels[i].trusted && cache.levels[i].listing.complete)
            cache.aside.push_back(std::move(cache.levels[i]));
    if (depth < cache.levels.size())
        cache.levels.resize(depth);
    size_t total = 0;
    for (const CachedLevel& level : cache.aside)
        total += bytes_of(level);
    size_t dropped = 0;
    while (dropped < cache.aside.size() && total > aside_budget)
        total -= bytes_of(cache.aside[dropped++]);
    cache.aside.erase(cache.aside.begin(), cache.aside.begin() + static_cast<ptrdiff_t>(dropped));
}

// Takes the listing of the directory whose status is now `stamp` back from
// aside into `into`, when one was kept. Returns whether the directory is
// still the same; when it is not, `into` holds what was kept of it before.
bool take_from_aside(SearchCache& cache, const DirStamp& stamp, CachedLevel& into)
{
    for (size_t i = cache.aside.size(); i-- > 0;) {
        if (cache.aside[i].stamp.dev != stamp.dev || cache.aside[i].stamp.ino != stamp.ino)
            continue;
        into = std::move(cache.aside[i]);
        cache.aside.erase(cache.aside.begin() + static_cast<ptrdiff_t>(i));
        return into.stamp == stamp;
    }
    return false;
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
    Search(const SearchRoot& root, SearchCache& cache, bool use_cache)
        : root_(root), kept_(cache), levels_(cache.levels), use_cache_(use_cache)
    {
    }

    Outcome run(CandidateList& list, UniqueFd& batch_dir);

private:
    Level& current() { return seen_[path_.back()]; }
    Outcome list_level(Level& level, CachedLevel previous);
    Outcome list_rest(Level& level);
    Outcome listing_failed(int result);
    bool error_stands();
    Outcome look_again(Level& level);
    void take_batch(CandidateList& list, size_t from, size_t end);
    int reopen(size_t index, std::vector<size_t>& reopened);
    void note_removal_in(Level& level);
    void commit();

    const SearchRoot& root_;
    SearchCache& kept_;
    std::vector<CachedLevel>& levels_;
    bool use_cache_;
    bool any_reused_ = false;
    dev_t root_dev_ = 0;
    std::vector<Level> seen_;  // every directory gone into
    std::vector<size_t> path_; // the way down now, as indices into seen_
    std::vector<Action> actions_;
};

// Lists the directory of `level` for real into its cached level, with what
// an earlier search kept of that same directory, `previous`, where that is
// no longer to be trusted as it stands (or nothing).
Outcome Search::list_level(Level& level, CachedLevel previous)
{
    CachedLevel& kept = levels_[level.depth];
    kept.history = previous.history;
    // Subdirectories seen to hold something when their status had settled
    // still do while it stays the same; those our own deletions touched are
    // looked into again. Only their names and statuses are kept of the old
    // listing, within a quarter of the listing budget (the oldest first;
    // the rest are looked into), and the old listing is gone before the new
    // one is read.
    KnownNotEmpty known;
    if (use_cache_ && previous.read_at != 0) {
        const Listing& before = previous.listing;
        const std::vector<uint32_t>& touched = previous.touched;
        for (size_t i = before.begin; i < before.items.size(); ++i) {
            const ListedItem& item = before.items[i];
            if (!item.dir || std::find(touched.begin(), touched.end(), item.name_at) != touched.end())
                continue;
            const DirStamp& stamp = before.dirs[item.dir - 1].stamp;
            if (settled(changed_ns(stamp), previous.read_at) && !known.add(before.name(item), stamp, listing_budget / 4))
                break;
        }
        known.seal();
    }
    previous = CachedLevel{};
    std::vector<std::string> emptied;
    int64_t read_at = now_ns();
    size_t verdicts = 0;
    int result = list_for_search(level.fd, level.read_before, level.status, root_dev_, kept.listing, emptied,
                                 known.empty() ? nullptr : &known, &verdicts);
    if (verdicts > 0) {
        any_reused_ = true;
        kept_.verdicts += verdicts;
    }
    if (result != 0)
        return listing_failed(result);
    size_t index = static_cast<size_t>(&level - seen_.data());
    for (std::string& name : emptied)
        actions_.push_back({true, index, "", std::move(name)});
    if (!emptied.empty())
        note_removal_in(level);
    kept.stamp = stamp_of(level.status);
    // Where the directory is as our own last change left it, that change
    // does not count: only one from outside must settle.
    ChangeHistory& history = kept.history;
    if (!history.has_own || history.own != kept.stamp)
        history.outside_ns = changed_ns(kept.stamp);
    kept.trusted = settled(history.outside_ns, read_at);
    kept.read_at = read_at;
    level.pos = kept.listing.begin;
    return Outcome::found;
}

// What a listing of the directory at scan_path that returned `result` (-1
// or -2) means for the search: a stop ends it; a failure where kept data
// was used has it done again without; otherwise it is the search's error,
// said after what the search found on its way.
Outcome Search::listing_failed(int result)
{
    if (result == -2)
        return Outcome::stopped;
    if (!error_stands())
        return Outcome::stale;
    say("Scan directory '%s' error\n", Printable(scan_path).c_str());
    return Outcome::error;
}

// Whether an error met by the search stands: where kept data was used, the
// search is done again without it instead (false); otherwise what the
// search found on its way is said first (true), and the caller says the
// error.
bool Search::error_stands()
{
    if (any_reused_)
        return false;
    commit();
    return true;
}

// For a listing read in part this search, all of whose part has been gone
// through (its subdirectories passed over, or gone): reads the entries
// after the part, as a fresh listing without the directories passed over
// would find them first. The empty directories among them were found by
// the first reading already. What is kept of the directory is then only its
// newer part, which a later search must not use again.
Outcome Search::list_rest(Level& level)
{
    CachedLevel& kept = levels_[level.depth];
    Key after = kept.listing.cut_at;
    std::vector<std::string> emptied;
    int result = list_for_search(level.fd, true, level.status, root_dev_, kept.listing, emptied, nullptr, nullptr,
                                 &after);
    level.read_before = true;
    if (result != 0)
        return listing_failed(result);
    size_t index = static_cast<size_t>(&level - seen_.data());
    for (std::string& name : emptied) {
        bool found_before = std::any_of(actions_.begin(), actions_.end(), [&](const Action& action) {
            return action.remove && action.level == index && action.name == name;
        });
        if (!found_before) {
            actions_.push_back({true, index, "", std::move(name)});
            note_removal_in(level);
        }
    }
    kept.trusted = false;
    kept.touched.clear();
    level.pos = kept.listing.begin;
    return Outcome::found;
}

// For a kept listing: looks again, as a fresh listing would, into the
// directories our own changes touched, in the order a listing meets them:
// the empty ones are removed, the others take their new times.
Outcome Search::look_again(Level& level)
{
    CachedLevel& kept = levels_[level.depth];
    Listing& listing = kept.listing;
    size_t index = static_cast<size_t>(&level - seen_.data());
    std::vector<std::pair<uint32_t, uint32_t>> touched; // (met, name_at)
    for (size_t i = listing.begin; i < listing.items.size(); ++i) {
        const ListedItem& item = listing.items[i];
        if (item.dir && std::find(kept.touched.begin(), kept.touched.end(), item.name_at) != kept.touched.end())
            touched.emplace_back(listing.dirs[item.dir - 1].met, item.name_at);
    }
    kept.touched.clear();
    std::sort(touched.begin(), touched.end());
    for (const auto& [met, name_at] : touched) {
        size_t i = listing.begin;
        while (i < listing.items.size() && listing.items[i].name_at != name_at)
            ++i;
        const char* name = listing.name(listing.items[i]);
        UniqueFd child(openat(level.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        EntryStatus status;
        int held = -1;
        if (child.valid() && status_at(child.fd, "", status) == 0 && !is_foreign(status, level.status, root_dev_))
            held = holds_entries(child.fd);
        if (held < 0 && errno == EINTR && stop_signal_number() != 0)
            return Outcome::stopped;
        if (held == 0) {
            actions_.push_back({true, index, "", name});
            note_removal_in(level);
        }
        if (held <= 0) {
            erase_item(listing, i);
            continue;
        }
        listing.dirs[listing.items[i].dir - 1].stamp = stamp_of(status);
        listing.items[i].mtime = status.mtime_sec;
        reorder_item(listing, i, listing.begin);
    }
    level.pos = listing.begin;
    return Outcome::found;
}

Outcome Search::run(CandidateList& list, UniqueFd& batch_dir)
{
    seen_.push_back({root_.fd.fd, UniqueFd(), {}, 0, -1, 0, ""});
    // The monitored directory's descriptor serves every search of a pass.
    seen_[0].read_before = true;
    path_.push_back(0);
    if (status_at(root_.fd.fd, "", seen_[0].status) != 0) {
        say("%s does not exist\n", Printable(settings.monitor_dir).c_str());
        return Outcome::error;
    }
    root_dev_ = seen_[0].status.dev;
    if (use_cache_ && !levels_.empty() && reusable(levels_[0], seen_[0].status)) {
        seen_[0].reused = any_reused_ = true;
        ++kept_.reused;
        compact(levels_[0].listing);
        if (Outcome outcome = look_again(seen_[0]); outcome != Outcome::found)
            return outcome;
    } else {
        CachedLevel previous;
        if (!levels_.empty() && same_directory(levels_[0], seen_[0].status))
            previous = std::move(levels_[0]);
        levels_.clear();
        levels_.emplace_back();
        if (Outcome outcome = list_level(seen_[0], std::move(previous)); outcome != Outcome::found)
            return outcome;
    }

    for (;;) {
        if (stop_signal_number() != 0)
            return Outcome::stopped;
        Level& level = current();
        Listing& listing = levels_[level.depth].listing;

        // A part kept from an earlier search goes only as far as it goes.
        if (level.reused && !within_part(listing, level.pos))
            return Outcome::stale;
        if (level.pos == listing.items.size() && !listing.complete) {
            if (Outcome outcome = list_rest(level); outcome != Outcome::found)
                return outcome;
            continue;
        }
        if (level.pos == listing.items.size()) {
            if (level.depth == 0) {
                if (!error_stands())
                    return Outcome::stale;
                say("Directory is empty or there is no file to be deleted, the reserved space is too big!!!\n");
                return Outcome::error;
            }
            // Nothing eligible here: passed over for the rest of this search.
            char* slash = strrchr(scan_path, '/');
            *slash = '\0';
            actions_.push_back({false, path_.back(), scan_path, slash + 1});
            level.on_path = false;
            level.owned.reset();
            level.fd = -1;
            path_.pop_back();
            current().pos += 1;
            continue;
        }

        const ListedItem item = listing.items[level.pos];
        const char* name = listing.name(item);
        if (!item.dir) {
            // A batch: the names up to the first directory.
            size_t end = level.pos;
            while (end < listing.items.size() && !listing.items[end].dir)
                ++end;
            // A batch from a kept part must end at a subdirectory within it.
            if (level.reused && !within_part(listing, end))
                return Outcome::stale;
            if (level.reused) {
                // A kept listing's files are checked before they are handed
                // out: a file written to since is no longer where its age put it.
                for (size_t i = level.pos; i < end; ++i) {
                    EntryStatus status;
                    if (status_at(level.fd, listing.name(listing.items[i]), status) != 0 || S_ISDIR(status.mode)
                        || status.mtime_sec != listing.items[i].mtime)
                        return Outcome::stale;
                }
                // So is the subdirectory that ends the batch: one written to
                // since has moved on, and the batch with it.
                if (end < listing.items.size()) {
                    EntryStatus status;
                    if (status_at(level.fd, listing.name(listing.items[end]), status) != 0
                        || stamp_of(status) != listing.dirs[listing.items[end].dir - 1].stamp)
                        return Outcome::stale;
                }
            }
            take_batch(list, level.pos, end);
            commit();
            // The batch's directory stays open for its deletions.
            Level& batch_level = current();
            if (batch_level.owned.valid())
                batch_dir = std::move(batch_level.owned);
            else
                batch_dir = UniqueFd(fcntl(batch_level.fd, F_DUPFD_CLOEXEC, 0));
            return Outcome::found;
        }

        UniqueFd child(openat(level.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        EntryStatus status;
        if (!child.valid() || status_at(child.fd, "", status) != 0 || is_foreign(status, level.status, root_dev_)) {
            if (errno == EINTR && stop_signal_number() != 0)
                return Outcome::stopped;
            if (!error_stands())
                return Outcome::stale;
            say("Warning: Fail to chdir to %s\n", Printable(name).c_str());
            return Outcome::error;
        }
        DirStamp& listed = listing.dirs[item.dir - 1].stamp;
        bool probed = false;
        if (level.reused && stamp_of(status) != listed) {
            // Changed since it was listed (by us, mostly: a batch deleted in
            // it): as a fresh listing would see it now.
            int held = holds_entries(child.fd);
            probed = true;
            if (held <= 0) {
                if (held < 0 && errno == EINTR && stop_signal_number() != 0)
                    return Outcome::stopped;
                if (held == 0) {
                    actions_.push_back({true, path_.back(), "", name});
                    note_removal_in(level);
                }
                erase_item(listing, level.pos);
                level.pos = std::max(level.pos, listing.begin);
                continue;
            }
            listed = stamp_of(status);
            listing.items[level.pos].mtime = status.mtime_sec;
            reorder_item(listing, level.pos, level.pos);
            // No longer the oldest; or the last of a kept part, whose new
            // time may put it after entries left out of the part.
            if (listing.items[level.pos].name_at != item.name_at || !within_part(listing, level.pos))
                continue;
        }

        std::string extended = std::string(scan_path) + "/" + name;
        copy_cut(scan_path, sizeof scan_path, extended.c_str());
        if (extended.size() > longest_path) {
            if (!error_stands())
                return Outcome::stale;
            say("Directory string %s... is too long, not support currently\n", Printable(scan_path).c_str());
            return Outcome::error;
        }

        size_t below = level.depth + 1;
        bool reuse = use_cache_ && levels_.size() > below && levels_[below].name == name
            && reusable(levels_[below], status);
        CachedLevel previous;
        if (!reuse) {
            std::string child_name = name; // `name` lives in a listing the cache may move
            if (levels_.size() > below && levels_[below].name == child_name && same_directory(levels_[below], status)) {
                previous = std::move(levels_[below]);
                levels_[below].trusted = false; // nothing left of it to set aside
            }
            set_aside(kept_, below);
            CachedLevel found;
            reuse = use_cache_ && take_from_aside(kept_, stamp_of(status), found);
            if (!reuse && found.read_at != 0 && previous.read_at == 0)
                previous = std::move(found);
            levels_.push_back(reuse ? std::move(found) : CachedLevel{});
            levels_[below].name = std::move(child_name);
        }
        int child_fd = child.fd;
        seen_.push_back({child_fd, std::move(child), status, below, static_cast<long>(path_.back()), item.name_at,
                         levels_[below].name});
        path_.push_back(seen_.size() - 1);
        Level& entered = current();
        entered.read_before = probed;
        if (reuse) {
            entered.reused = any_reused_ = true;
            ++kept_.reused;
            compact(levels_[below].listing);
            if (Outcome outcome = look_again(entered); outcome != Outcome::found)
                return outcome;
        } else if (Outcome outcome = list_level(entered, std::move(previous)); outcome != Outcome::found) {
            return outcome;
        }
    }
}

void Search::take_batch(CandidateList& list, size_t from, size_t end)
{
    Level& level = current();
    Listing& listing = levels_[level.depth].listing;

    list.entry_count = static_cast<int32_t>(end - from);
    list.cursor = 0;
    list.root = dir_id_of(seen_[0].status);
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

    // The batch's own listing is kept only when something follows the batch
    // there; a listing cut short is never kept. A listing not kept becomes
    // the batch as it is; a kept one lends a copy of the batch's part.
    set_aside(kept_, level.depth + 1);
    kept_.batch_level_kept = listing.complete && end < listing.items.size();
    kept_.batch_item = from;
    if (kept_.batch_level_kept) {
        list.batch = Listing{};
        for (size_t i = from; i < end; ++i) {
            const char* name = listing.name(listing.items[i]);
            list.batch.items.push_back({listing.items[i].mtime, static_cast<uint32_t>(list.batch.names.size()), 0});
            list.batch.names.append(name, strlen(name) + 1);
        }
        list.first = 0;
    } else {
        list.batch = std::move(listing);
        list.first = from;
        levels_.pop_back();
    }
    // Deleting the batch changes its directory (its time, maybe its being
    // empty): the next search looks into it again.
    if (level.depth > 0)
        levels_[level.depth - 1].touched.push_back(level.name_at);
}

// Notes that the search removes an empty folder in `level`: that changes
// it, and the listing above it (kept, or set aside once this search passes
// over it) must look into it again, as a fresh listing would.
void Search::note_removal_in(Level& level)
{
    if (level.changed)
        return;
    level.changed = true;
    if (level.parent >= 0 && seen_[level.parent].depth < levels_.size())
        levels_[seen_[level.parent].depth].touched.push_back(level.name_at);
}

// Opens the passed-over directory of seen_[index] again, through the
// directories above it, as the very directory that was listed (no link
// followed, the same device and inode). Returns its descriptor, or -1; the
// levels it opened are added to `reopened`.
int Search::reopen(size_t index, std::vector<size_t>& reopened)
{
    Level& level = seen_[index];
    if (level.fd >= 0 || level.parent < 0)
        return level.fd;
    int parent_fd = reopen(static_cast<size_t>(level.parent), reopened);
    if (parent_fd < 0)
        return -1;
    UniqueFd dir(openat(parent_fd, level.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    EntryStatus status;
    if (!dir.valid() || status_at(dir.fd, "", status) != 0 || status.dev != level.status.dev
        || status.ino != level.status.ino)
        return -1;
    level.owned = std::move(dir);
    level.fd = level.owned.fd;
    reopened.push_back(index);
    return level.fd;
}

void Search::commit()
{
    std::vector<size_t> reopened;
    // A card that refuses a removal as a whole (read-only, failing) refuses
    // every other: the empty folders after it are neither announced nor
    // tried, or a card of thousands would print thousands of lines a pass.
    bool refused = false;
    // Our removals in a kept directory are read back as our own change
    // alone. A change from outside since the search looked at it, or between
    // two of our removals (their lines may wait on a slow log reader, the
    // removals on a slow card), must not pass for ours: before each removal
    // the directory must still be as the search, or our last removal in it,
    // left it.
    struct ReadBack {
        bool outside = false;
        bool known = false; // `last` was read right after our last removal
        EntryStatus last;
    };
    std::vector<ReadBack> back(seen_.size());
    for (const Action& action : actions_) {
        if (!action.remove) {
            say("skip dir %s/%s\n", Printable(action.parent).c_str(), Printable(action.name).c_str());
            continue;
        }
        const Level& level = seen_[action.level];
        ReadBack& read = back[action.level];
        bool removed = false;
        if (!refused) {
            say("Delete empty dir %s\n", Printable(action.name).c_str());
            int dir_fd = reopen(action.level, reopened);
            bool watched = dir_fd >= 0 && !read.outside && level.on_path && level.depth < levels_.size()
                && levels_[level.depth].trusted && kept_.exact_times;
            if (watched) {
                EntryStatus now;
                read.outside = status_at(dir_fd, "", now) != 0
                    || stamp_of(now) != stamp_of(read.known ? read.last : level.status);
            }
            removed = dir_fd >= 0 && unlinkat(dir_fd, action.name.c_str(), AT_REMOVEDIR) == 0;
            refused = !removed && file_system_refuses(errno);
            if (removed) {
                read.known = watched && !read.outside && status_at(dir_fd, "", read.last) == 0;
                read.outside = read.outside || (watched && !read.known);
            }
            for (size_t index : reopened) {
                seen_[index].owned.reset();
                seen_[index].fd = -1;
            }
            reopened.clear();
        }
        if (removed)
            continue;
        // It was not empty after all, and its directory's listing lacks it.
        if (level.on_path && level.depth < levels_.size())
            levels_[level.depth].trusted = false;
        else
            kept_.aside.clear(); // passed over (its listing set aside by now), or not kept at all
    }
    actions_.clear();
    // What was removed in a directory changed it: its own kept listing takes
    // its times, read back at once, and the next search looks into it again
    // from the listing above.
    for (size_t index = 0; index < seen_.size(); ++index) {
        const Level& level = seen_[index];
        if (!level.changed)
            continue;
        if (level.on_path && level.depth < levels_.size()) {
            const ReadBack& read = back[index];
            EntryStatus status = read.last;
            bool known = read.known || status_at(level.fd, "", status) == 0;
            note_own_change(levels_[level.depth], known && !read.outside, status, kept_.exact_times);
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
    ++list.cursor;
}

namespace {

// Opens the directory `dir`, which holds no link, without following one
// there should one have been put in since.
int open_without_links(const std::string& dir)
{
    struct open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
    // Where the kernel lacks the call or a filter refuses it, the last name
    // at least is not followed.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM))
        fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return static_cast<int>(fd);
}

// Opens the directory `path` as open() would, following links and ".."
// alike, one name at a time; but a link that lies on a file system whose
// links are not trusted may only lead to a directory on that same file
// system: a link on the card must not lead the daemon off it. The way is
// kept as a path free of links (where ".." is the parent by name), so that
// nothing here depends on a descriptor of the root directory. Returns the
// descriptor, or -1 with errno (EXDEV for such a link).
int open_through_trusted_links(const char* path)
{
    struct stat root_status;
    if (stat("/", &root_status) != 0)
        return -1;
    std::string current; // the directory reached so far, without links; "" for "/"
    if (path[0] != '/') {
        std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
        if (!cwd)
            return -1;
        current = strcmp(cwd.get(), "/") == 0 ? "" : cwd.get();
    }
    std::string rest = path;
    size_t at = 0;
    int links = 0;
    bool bound = false; // a link not trusted was followed: the end must lie on its file system
    dev_t bound_dev = 0;
    while (at < rest.size()) {
        size_t end = std::min(rest.find('/', at), rest.size());
        std::string name = rest.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            if (!current.empty())
                current.erase(current.rfind('/'));
            continue;
        }
        std::string next = current + "/" + name;
        if (next.size() >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        struct stat status;
        if (lstat(next.c_str(), &status) != 0)
            return -1;
        if (!S_ISLNK(status.st_mode)) {
            // Only a directory can be gone through (also by "..").
            if (!S_ISDIR(status.st_mode) && at < rest.size()) {
                errno = ENOTDIR;
                return -1;
            }
            current = std::move(next);
            continue;
        }
        if (++links > 40) {
            errno = ELOOP;
            return -1;
        }
        std::string target(PATH_MAX, '\0');
        ssize_t length = readlink(next.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<size_t>(length) == target.size()) {
            if (length >= 0)
                errno = length == 0 ? ENOENT : ENAMETOOLONG;
            return -1;
        }
        target.resize(static_cast<size_t>(length));
        const char* here = current.empty() ? "/" : current.c_str();
        struct stat here_status;
        struct statfs usage;
        if (stat(here, &here_status) != 0 || statfs(here, &usage) != 0)
            return -1;
        unsigned long type = static_cast<unsigned long>(usage.f_type);
        bool trusted = here_status.st_dev == root_status.st_dev || type == 0x01021994 /* tmpfs */
            || type == 0x858458f6 /* ramfs */;
        if (!trusted) {
            if (bound && bound_dev != here_status.st_dev) {
                errno = EXDEV;
                return -1;
            }
            bound = true;
            bound_dev = here_status.st_dev;
        }
        // What is left of the path goes on from where the link leads.
        if (at < rest.size()) {
            target += '/';
            target.append(rest, at, std::string::npos);
        }
        rest = std::move(target);
        at = 0;
        if (rest[0] == '/')
            current.clear();
    }
    UniqueFd dir(open_without_links(current.empty() ? "/" : current));
    struct stat status;
    if (dir.valid() && bound && (fstat(dir.fd, &status) != 0 || status.st_dev != bound_dev)) {
        errno = EXDEV;
        return -1;
    }
    int fd = dir.fd;
    dir.fd = -1;
    return fd;
}

} // namespace

int open_search_root(SearchRoot& root)
{
    root.fd = UniqueFd(open_through_trusted_links(settings.monitor_dir));
    if (!root.fd.valid() || status_at(root.fd.fd, "", root.status) != 0)
        return -1;
    struct statfs usage;
    root.fs_type = fstatfs(root.fd.fd, &usage) == 0 ? static_cast<long>(usage.f_type) : 0;
    return 0;
}

int collect_oldest(CandidateList& list, const SearchRoot& root, UniqueFd& batch_dir, SearchCache& cache)
{
    list.entry_count = 0;
    list.cursor = 0;
    list.more = false;
    cache.batch_level_kept = false;
    if (start_scan_path() != 0)
        return -1;
    cache.exact_times = cache_policy.exact_times < 0 ? is_native_fs(root.fs_type) : cache_policy.exact_times > 0;
    names_fold_case = may_fold_case(root.fs_type);
    dotdot_names_parent = is_native_fs(root.fs_type);
    std::vector<CachedLevel>& levels = cache.levels;
    if (!levels.empty() && !same_directory(levels[0], root.status))
        levels.clear();
    // A kept listing stands for its directory only while the directory's
    // times would show any change to it. A driver in user space decides
    // what times a change leaves (exFAT's leaves none for a rename), and a
    // clock set back can give a later change the times of an earlier one,
    // or make a listing read just after a change look settled: every
    // directory is read afresh there.
    if (wall_clock_went_back(cache) || !times_show_every_change(root.fs_type))
        forget_search_cache(cache);

    Outcome outcome = Search(root, cache, cache_policy.enabled && !levels.empty()).run(list, batch_dir);
    if (outcome == Outcome::stale) {
        forget_search_cache(cache);
        drop_candidates(list, cache);
        scan_path[scan_root_length] = '\0';
        outcome = Search(root, cache, false).run(list, batch_dir);
    }
    if (outcome != Outcome::found) {
        drop_candidates(list, cache);
        batch_dir.reset();
        if (outcome == Outcome::error)
            levels.clear();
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
    list.batch = Listing{}; // before the next part is read: never two parts at once
    Listing part;
    names_fold_case = may_fold_case(root.fs_type);
    dotdot_names_parent = is_native_fs(root.fs_type);
    if (int result = list_for_refill(batch_dir, status, root.status.dev, list.rest, part))
        return result;
    list.entry_count = static_cast<int32_t>(part.items.size());
    list.cursor = 0;
    list.first = 0;
    list.more = !part.complete;
    if (!part.items.empty())
        list.rest.after = {part.items.back().mtime, part.name(part.items.back())};
    list.batch = std::move(part);
    return 0;
}

void note_before_deletion(int batch_dir, SearchCache& cache)
{
    if (!cache.batch_level_kept || cache.levels.empty())
        return;
    CachedLevel& level = cache.levels.back();
    EntryStatus status;
    if (level.trusted && (status_at(batch_dir, "", status) != 0 || stamp_of(status) != level.stamp)) {
        level.trusted = false;
        level.history.has_own = false;
    }
}

void note_deletion(int batch_dir, Deleted what, SearchCache& cache)
{
    if (!cache.batch_level_kept || cache.levels.empty())
        return;
    CachedLevel& level = cache.levels.back();
    if (what == Deleted::kept) {
        ++cache.batch_item; // still there, where a fresh listing would find it
        return;
    }
    erase_item(level.listing, cache.batch_item);
    cache.batch_item = std::max(cache.batch_item, level.listing.begin);
    EntryStatus status;
    // Somebody else removed a vanished one: what else changed is not known.
    if (what == Deleted::removed && status_at(batch_dir, "", status) == 0) {
        note_own_change(level, true, status, cache.exact_times);
    } else {
        level.trusted = false;
        level.history.has_own = false;
    }
}

void note_passed_over(size_t count, SearchCache& cache)
{
    if (cache.batch_level_kept && !cache.levels.empty())
        cache.batch_item += count;
}

void note_batch_reopened(SearchCache& cache)
{
    if (cache.batch_level_kept && !cache.levels.empty()) {
        cache.levels.back().trusted = false;
        cache.levels.back().history.has_own = false;
    }
}

void forget_search_cache(SearchCache& cache)
{
    cache.levels.clear();
    cache.aside.clear();
    cache.batch_level_kept = false;
}

void drop_candidates(CandidateList& list, SearchCache& cache)
{
    list.batch = Listing{};
    list.first = 0;
    list.cursor = 0;
    list.entry_count = 0;
    list.more = false;
    cache.batch_level_kept = false;
}
