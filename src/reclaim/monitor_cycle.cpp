#include "reclaim/monitor_cycle.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

#include "reclaim/config_watch.h"
#include "reclaim/deletion.h"
#include "reclaim/oldest_search.h"
#include "settings/settings.h"
#include "support/notify.h"
#include "support/output.h"
#include "support/stop_signal.h"

namespace {

constexpr size_t longest_path = 510;
// Removals refused one file at a time (immutable files, a security policy)
// are reported; this many in a row end the pass, and the next pass goes on
// with the batch where this one stopped. A folder of thousands of such
// files would otherwise print thousands of lines every pass.
constexpr int refused_in_a_row_per_pass = 10;

constexpr unsigned long btrfs_magic = 0x9123683e;
constexpr unsigned long xfs_magic = 0x58465342;

// Where xfs may not be asked to wait for the blocks a removal frees, the
// free count is looked at this often until they show, until nothing more
// has come for `xfs_quiet_ms`, and at most for `xfs_watch_ms` in a pass.
constexpr unsigned xfs_look_ms = 10;
constexpr int64_t xfs_quiet_ms = 200;
constexpr int64_t xfs_watch_ms = 2000;

enum class Step {
    go_on,  // measure again at once
    sleep,  // this pass is over: wait 3 seconds
    reload, // a reload was asked for: begin the next pass at once
    end,    // the daemon ends, with status 0
};

// What one pass holds open while it reclaims. Nothing of it outlives the
// pass, so that the card can always be unmounted between passes.
struct Pass {
    SearchRoot root;
    bool open = false;
    bool led_off = false; // the monitored path leads off a card through a link there
    fsid_t fsid = {};
    UniqueFd batch_dir; // the candidates' directory, while deleting them
    // Whether every mount of the monitored directory's file system shows it
    // whole (1), not (0), or not known yet (-1).
    int whole_mounts = -1;
    // The kernel's path of the monitored directory as this pass opened it,
    // where it is a folder of its mount ("" otherwise, or when /proc cannot
    // tell it).
    std::string root_path;

    void close()
    {
        batch_dir.reset();
        root.fd.reset();
        open = false;
        led_off = false;
        whole_mounts = -1;
        root_path.clear();
    }
};

// Names refused in a batch, in its order: their count and a hash of each
// name and time.
struct Refusals {
    int32_t count = 0;
    uint64_t hash = 0xcbf29ce484222325u; // FNV-1a

    void add(const char* name, int64_t mtime)
    {
        auto mix = [this](unsigned char byte) { hash = (hash ^ byte) * 0x100000001b3u; };
        for (const char* c = name; *c; ++c)
            mix(static_cast<unsigned char>(*c));
        mix(0);
        for (int shift = 0; shift < 64; shift += 8)
            mix(static_cast<unsigned char>(static_cast<uint64_t>(mtime) >> shift));
        ++count;
    }
    bool operator==(const Refusals&) const = default;
};

// The cycle's state for the whole run.
struct Cycle {
    CandidateList candidates;
    bool batch_removed = false; // the batch removed at least one file
    bool batch_resumed = false; // the batch was taken up again after a pause
    bool batch_at_path = false; // its directory was just reached from the monitored path
    int refused_in_a_row = 0;   // failed removals since the last one that worked, this pass
    bool unmeasurable = false;  // the file system reports no size
    bool led_off_said = false;  // the link leading off the card was reported
    uint64_t free_mb = 0;
    bool measured = false;
    uint64_t deleted = 0; // files removed since start
    // The free blocks the last measurement showed, and whether a file was
    // removed since it.
    uint64_t avail_blocks = 0;
    bool removed_since_measured = false;
    // xfs's call that waits for freed blocks needs CAP_SYS_ADMIN, which the
    // packaged service does not grant. Refused for that (EPERM, as a system
    // call filter refuses it too), it is not made again: neither comes back
    // to a running process. Failed otherwise, it is tried again next time.
    // Where it did not work the last time, or has not worked yet in this
    // process (nobody knows before the first removal whether it will be
    // refused), each removal's status and the card's free count are read
    // just before it, and the free count is watched instead where the call
    // does not work.
    bool xfs_call_refused = false;
    bool xfs_call_failed = false;
    bool xfs_call_worked = false;
    // What those reads told: the free blocks just before the removal, and
    // the 512-byte blocks the removal gives back (none for a file with other
    // names).
    bool removal_known = false;
    uint64_t removal_base = 0;
    uint64_t removal_blocks = 0;
    // A removal whose space was not waited for, as the card stays short even
    // with all of it: the most free blocks the card shows once that space is
    // in. The next removal's space comes on top of that, not of a count
    // taken while it still came in.
    bool pending_known = false;
    uint64_t pending_avail = 0;
    // The watch of the last removal's space ended at its bound with space
    // still coming in: the pass ends there, and the next one watches on.
    bool settling = false;
    // This pass has had a btrfs card commit before measuring it.
    bool pass_committed = false;
    // The removals this batch had refused, in its order. Where a pass ends
    // on ten refusals in a row and the batch does not outlive the pause (a
    // card nothing tells from the next one), `refused` keeps them with the
    // batch's directory: a search after the pause that finds the same names
    // first there goes on after them, as the batch would have (what it
    // removed is gone, so what it refused comes first); otherwise the next
    // pass would meet the same refusals first again, and never get past them.
    Refusals batch_refusals;
    struct {
        Refusals names;
        std::string dir; // scan_path then
        DirId dir_id;
    } refused;
    // The card the batch and the kept listings were found on: the file
    // system the path last showed, and the monitored directory on it as the
    // last pass opened it.
    bool card_known = false;
    fsid_t card_fsid = {};
    long card_type = 0;
    bool card_root_known = false;
    DirId card_root;
    Pass pass;
};

bool same_fsid(const fsid_t& a, const fsid_t& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// FUSE file systems (exFAT cards among them) all give the ID 0, which tells
// no card from another.
bool has_fsid(const fsid_t& fsid)
{
    return !same_fsid(fsid, fsid_t{});
}

// Whether the monitored path still leads to the directory the pass holds
// (nothing held: the search reports that).
bool root_still_at_path(const Pass& pass)
{
    if (!pass.root.fd.valid())
        return true;
    EntryStatus now;
    return path_status(settings.monitor_dir, now) == 0 && same_dir(dir_id_of(pass.root.status), dir_id_of(now));
}

void drop_batch(Cycle& cycle)
{
    drop_candidates(cycle.candidates);
    cycle.pass.batch_dir.reset();
}

// Drops the batch and the kept listings: what was found there no longer
// belongs to the directory (or card) the daemon now sees.
void forget_found(Cycle& cycle)
{
    drop_batch(cycle);
    forget_search_cache();
    cycle.refused = {};
}

// The kernel's own path of the open directory `fd`, which no link on the
// way to it can fake, into `path`; false when /proc cannot tell it.
bool kernel_path_of(int fd, char (&path)[PATH_MAX], size_t& length)
{
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t got = readlink(link, path, sizeof path);
    if (got <= 0 || static_cast<size_t>(got) >= sizeof path || path[0] != '/')
        return false;
    length = static_cast<size_t>(got);
    return true;
}

// Whether the card whose monitored directory has the status `root` and
// whose file system measures `usage` can be told from any other card later
// put in the same slot.
bool told_apart(const EntryStatus& root, const struct statfs& usage)
{
    if (root.mount_id_unique)
        return true;
    switch (static_cast<unsigned long>(usage.f_type)) {
    case 0x4d44:     // FAT: the ID is the device's number
    case 0x2011bab0: // exFAT, likewise
        return false;
    default:
        return has_fsid(usage.f_fsid);
    }
}

// Opens the monitored directory for this pass; a batch found on another
// card, or in another directory mounted there since, is dropped silently.
// Returns 0, or -1 on a stop. A directory that cannot be opened leaves
// pass.root closed: the search then reports it.
int open_pass(Cycle& cycle, const struct statfs& usage)
{
    Pass& pass = cycle.pass;
    pass.close();
    pass.open = true;
    pass.fsid = usage.f_fsid;
    if (open_search_root(pass.root) != 0) {
        pass.root.fd.reset();
        if (errno == EINTR && stop_signal_number() != 0)
            return -1;
        pass.led_off = errno == EXDEV;
        forget_found(cycle);
        return 0;
    }
    cycle.led_off_said = false;
    pass.root.fs_type = static_cast<long>(usage.f_type);
    // A monitored folder of its mount can be left by a batch's directory
    // moved beside it: where the folder is now is what that directory must
    // stay below.
    if (!pass.root.status.mount_root) {
        char path[PATH_MAX];
        size_t length = 0;
        if (kernel_path_of(pass.root.fd.fd, path, length))
            pass.root_path.assign(path, length);
    }
    // Another directory at the path, another card, or the same one formatted
    // anew or put in again (another mount, where the kernel tells mounts
    // apart; another file system ID is dropped at the measurement): what was
    // found on the last one is of no use. Where nothing tells this card from
    // the next one put in its slot (no mount ID that is never given again,
    // and a file system ID of 0 or one drawn from the slot's device, as
    // FUSE, FAT and exFAT give), a pass after a pause may face another card:
    // nothing found before it is taken up.
    DirId root = dir_id_of(pass.root.status);
    bool same_root = cycle.card_root_known && same_dir(cycle.card_root, root);
    if (!same_root || !told_apart(pass.root.status, usage)) {
        // The refusals that ended the last pass stand where only the pause
        // leaves the card in doubt: the names must still be found first in
        // the same place.
        auto refused = std::move(cycle.refused);
        forget_found(cycle);
        if (same_root)
            cycle.refused = std::move(refused);
        cycle.card_root = root;
        cycle.card_root_known = true;
    }
    return 0;
}

// Opens the pending batch's directory afresh for this pass. Returns 0; -1
// when the batch was dropped because its directory is gone, is another one
// now (both silently) or lies behind a changed path (said once); -2 when
// the directory could not be opened (a failing card, no descriptor left),
// which is reported like a failed removal, the batch dropped; -3 on a stop.
int reopen_batch(Cycle& cycle, const char* path)
{
    Pass& pass = cycle.pass;
    CandidateList& candidates = cycle.candidates;
    UniqueFd dir;
    Resolved resolved = Resolved::failed;
    errno = EBADF;
    if (pass.root.fd.valid())
        resolved = open_beneath(pass.root.fd.fd, pass.root.status, scan_path + scan_root_length, dir);
    EntryStatus status;
    if (resolved == Resolved::found) {
        if (status_at(dir.fd, "", status) != 0) {
            resolved = Resolved::failed;
        } else {
            DirId now = dir_id_of(status);
            now.mount_id = pass.root.status.mount_id; // reached without crossing a mount
            if (!same_dir(candidates.dir, now))
                resolved = Resolved::gone;
        }
    }
    if (resolved == Resolved::found) {
        pass.batch_dir = std::move(dir);
        cycle.batch_resumed = true;
        note_batch_reopened();
        return 0;
    }
    int error = errno;
    if (resolved == Resolved::failed && error == EINTR && stop_signal_number() != 0)
        return -3;
    if (resolved == Resolved::path_changed)
        say("Skip file %s, its path changed\n", Printable(path).c_str());
    else if (resolved == Resolved::failed)
        say("Fail to delete file %s, errno=%d\n", Printable(path).c_str(), error);
    forget_found(cycle);
    return resolved == Resolved::failed ? -2 : -1;
}

// Whether every mount of the file system on `dev` in this mount namespace
// shows it from its top (none is a bind mount of a folder in it): then
// nothing on it can be moved out of a mount of its top, through any of
// them. Read from /proc/self/mountinfo; false when that cannot be read.
bool mounts_show_whole(dev_t dev)
{
    UniqueFd fd(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t length = read(fd.fd, buffer, sizeof buffer);
        if (length < 0)
            return false;
        if (length == 0)
            break;
        text.append(buffer, static_cast<size_t>(length));
        if (text.size() > (1u << 20))
            return false;
    }
    // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...", a line each.
    char device[32];
    snprintf(device, sizeof device, " %u:%u ", major(dev), minor(dev));
    bool seen = false;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        size_t found = line.find(device);
        if (found == std::string_view::npos || found != line.find(' ', line.find(' ') + 1))
            continue; // another device, or these digits in a later field
        std::string_view rest = line.substr(found + strlen(device));
        if (rest.substr(0, rest.find(' ')) != "/")
            return false;
        seen = true;
    }
    return seen;
}

// Whether the kernel's path of the batch's directory is the monitored
// directory's, as the pass opened it, followed by `below`: 1 when it is, 0
// when it is not, -1 when /proc cannot tell.
int batch_where_opened(const Pass& pass, std::string_view below)
{
    char path[PATH_MAX];
    size_t length = 0;
    if (pass.root_path.empty() || !kernel_path_of(pass.batch_dir.fd, path, length))
        return -1;
    std::string_view root = pass.root_path == "/" ? std::string_view() : std::string_view(pass.root_path);
    std::string_view now(path, length);
    return now.size() == root.size() + below.size() && now.starts_with(root) && now.ends_with(below) ? 1 : 0;
}

// Looks whether the batch's open directory is still the one its path
// leads to. The descriptor follows the directory wherever it is moved, and
// a directory moved out of the monitored tree between two removals (a user
// keeping a day's clips, the monitored directory renamed away and another
// put in its place) must keep the rest of its batch. Below the monitored
// directory a link in the directory's place is never followed, as no search
// follows one; where the monitored directory is a folder of its mount, the
// kernel's own path of the batch's directory is compared first, which no
// link left on the way can fake. Returns 0; -1 when the batch was dropped because the path no
// longer leads to it (silently) or leads through a link there now (said
// once); -2 when the path could not be looked at (reported like a failed
// removal, the batch dropped); -3 on a stop.
int check_batch_at_path(Cycle& cycle, const char* path)
{
    const SearchRoot& root = cycle.pass.root;
    const char* below = scan_path + scan_root_length; // "" or "/NAME..."
    EntryStatus now;
    int looked;
    if (root.status.mount_root) {
        // The root of a mount cannot be renamed, and nothing can be moved
        // out of its tree but through another mount: the path below it is
        // all there is to look at (a walk within the card, not from "/"),
        // and nothing at all where no mount shows only a folder of the card.
        if (*below == '\0')
            return 0;
        Pass& pass = cycle.pass;
        if (pass.whole_mounts < 0)
            pass.whole_mounts = mounts_show_whole(root.status.dev) ? 1 : 0;
        if (pass.whole_mounts > 0)
            return 0;
        looked = status_at(root.fd.fd, below + 1, now);
    } else {
        // The kernel's path of the directory tells a move out of the tree
        // whatever links were left on the way (a year moved beside the tree
        // and a link put in its place); the path's status tells what stands
        // at the path now, for the message.
        int where = batch_where_opened(cycle.pass, below);
        if (where == 1)
            return 0;
        looked = *below != '\0' ? status_at(AT_FDCWD, scan_path, now) : path_status(scan_path, now);
        if (where == 0 && looked == 0 && S_ISDIR(now.mode) && same_dir(cycle.candidates.dir, dir_id_of(now))) {
            say("Skip file %s, its path changed\n", Printable(path).c_str());
            forget_found(cycle);
            return -1;
        }
    }
    if (looked == 0) {
        if (S_ISDIR(now.mode) && same_dir(cycle.candidates.dir, dir_id_of(now)))
            return 0;
        if (S_ISLNK(now.mode))
            say("Skip file %s, its path changed\n", Printable(path).c_str());
        forget_found(cycle);
        return -1;
    }
    int error = errno;
    if (error == EINTR && stop_signal_number() != 0)
        return -3;
    forget_found(cycle);
    if (error == ENOENT || error == ENOTDIR)
        return -1;
    say("Fail to delete file %s, errno=%d\n", Printable(path).c_str(), error);
    return -2;
}

// Where the batch a search just found begins with the names (and times)
// the last pass's batch refused, in the same directory, goes on after them.
// Forgets them either way: they stand only for the first deletion after
// that pass.
void go_past_refused(Cycle& cycle, bool searched)
{
    CandidateList& candidates = cycle.candidates;
    int32_t count = cycle.refused.names.count;
    if (searched && count > 0 && count < candidates.entry_count && cycle.refused.dir == scan_path
        && same_dir(cycle.refused.dir_id, candidates.dir)) {
        Refusals first;
        for (int32_t i = 0; i < count; ++i) {
            const ListedItem& item = candidates.batch.items[candidates.first + static_cast<size_t>(i)];
            first.add(candidates.batch.name(item), item.mtime);
        }
        if (first == cycle.refused.names) {
            candidates.cursor = count;
            cycle.batch_refusals = first;
            note_passed_over(static_cast<size_t>(count));
        }
    }
    cycle.refused = {};
}

// The free blocks the file system of the open directory `dir_fd` shows,
// into `blocks`, in blocks of the size the card's measurements give.
// Returns 0, or -1 where they cannot be read or the directory is not on
// the card last measured.
int free_blocks_on_card(const Cycle& cycle, int dir_fd, uint64_t& blocks)
{
    struct statfs usage;
    if (fstatfs(dir_fd, &usage) != 0 || !same_fsid(usage.f_fsid, cycle.card_fsid)
        || static_cast<long>(usage.f_type) != cycle.card_type)
        return -1;
    blocks = static_cast<uint64_t>(usage.f_bavail);
    return 0;
}

// Deletes the candidate at the cursor and advances it.
Step delete_next(Cycle& cycle)
{
    CandidateList& candidates = cycle.candidates;
    const char* name = current_candidate(candidates);
    char path[scan_path_size + 258];
    int length = snprintf(path, sizeof path, "%s/%s", scan_path, name);
    if (length > static_cast<int>(longest_path)) {
        path[longest_path] = '\0';
        say("roomwarden: File_path string %s... is too long, not support currently, exit!\n", Printable(path).c_str());
        drop_batch(cycle);
        (void)pause_unless_stopped(3);
        return Step::end;
    }
    // Opened afresh from the monitored directory in a later pass, or looked
    // at on its path before each removal after the batch's first.
    int at_path = 0;
    if (!cycle.pass.batch_dir.valid())
        at_path = reopen_batch(cycle, path);
    else if (!cycle.batch_at_path)
        at_path = check_batch_at_path(cycle, path);
    cycle.batch_at_path = false;
    switch (at_path) {
    case 0:
        break;
    case -1:
        return Step::go_on; // a new search
    case -2:
        return Step::sleep; // nothing is done on such a card before the next pass
    default:
        return Step::end;
    }

    int dir_fd = cycle.pass.batch_dir.fd;
    // Where xfs cannot be asked to wait for what a removal frees, or has not
    // yet been seen to answer in this process, what the file holds tells
    // when its space is back.
    const bool watched = static_cast<unsigned long>(cycle.card_type) == xfs_magic
        && (cycle.xfs_call_refused || cycle.xfs_call_failed || !cycle.xfs_call_worked);
    bool status_read = false;
    cycle.removal_known = false;
    if (cycle.batch_resumed || watched) {
        EntryStatus status;
        bool read = status_at(dir_fd, name, status) == 0;
        // Anybody may have written during the pause: a name now holding
        // another file (a new one renamed over it) or a file written to
        // since is not where its age put it, and no search found it there.
        if (cycle.batch_resumed && read && status.mtime_sec != current_candidate_mtime(candidates)) {
            forget_found(cycle);
            return Step::go_on;
        }
        if (watched && read) {
            status_read = true;
            cycle.removal_blocks = status.nlink > 1 ? 0 : status.blocks;
        }
    }

    note_before_deletion(dir_fd);
    // The file's blocks come on top of what the card shows just before its
    // removal, not of the last measurement: a search may lie between the
    // two, and space freed or used meanwhile by others would end the watch
    // before the file's space is in, or never. Space of an earlier removal
    // still coming in counts too. Where the count cannot be read, the watch
    // has no target and waits for the reserve or the quiet time: ending
    // early could cost a file.
    if (status_read && free_blocks_on_card(cycle, dir_fd, cycle.removal_base) == 0) {
        cycle.removal_known = true;
        if (cycle.pending_known && cycle.pending_avail > cycle.removal_base)
            cycle.removal_base = cycle.pending_avail;
    }
    int error = 0;
    Removal removal = remove_entry(dir_fd, name, error);
    if (removal == Removal::failed && error == EINTR && stop_signal_number() != 0)
        return Step::end;
    switch (removal) {
    case Removal::removed:
        cycle.batch_removed = true;
        cycle.removed_since_measured = true;
        cycle.refused_in_a_row = 0;
        ++cycle.deleted;
        note_deletion(dir_fd, Deleted::removed);
        say("Free space is smaller than %d MB, delete file %s\n", settings.reserve_mb, Printable(path).c_str());
        break;
    case Removal::vanished:
        cycle.refused_in_a_row = 0;
        note_deletion(dir_fd, Deleted::vanished);
        say("Free space is smaller than %d MB, delete file %s\n", settings.reserve_mb, Printable(path).c_str());
        break;
    case Removal::failed:
        cycle.batch_refusals.add(name, current_candidate_mtime(candidates));
        note_deletion(dir_fd, Deleted::kept);
        say("Fail to delete file %s, errno=%d\n", Printable(path).c_str(), error);
        if (file_system_refuses(error)) {
            // A card gone read-only or failing refuses every other removal
            // too: one line, then a pause, not one line per candidate.
            drop_batch(cycle);
            return Step::sleep;
        }
        break;
    }
    advance_candidate(candidates);
    if (candidates.cursor == candidates.entry_count && candidates.more) {
        int result = refill_candidates(candidates, cycle.pass.root, dir_fd);
        if (result == -2)
            return Step::end;
        if (result != 0)
            candidates.entry_count = candidates.cursor = 0;
    }
    // A batch that freed nothing (a card gone read-only) is not searched
    // again at once, or the daemon would spin on it.
    if (candidates.cursor == candidates.entry_count && !cycle.batch_removed)
        return Step::sleep;
    if (removal == Removal::failed && ++cycle.refused_in_a_row >= refused_in_a_row_per_pass) {
        // A batch used up goes to a new search anyway, from the oldest file.
        if (candidates.cursor < candidates.entry_count) {
            cycle.refused = {cycle.batch_refusals, scan_path, candidates.dir};
        }
        return Step::sleep;
    }
    return Step::go_on;
}

// Whether the file system of type `type` counts a removed file's space as
// free in the removal itself: ext2 to ext4, tmpfs, FAT, exFAT, and FUSE,
// whose drivers count a removal as they make it (and to which the kernel
// passes no sync on).
bool counts_removals_at_once(unsigned long type)
{
    switch (type) {
    case 0xef53:     // ext2, ext3, ext4
    case 0x01021994: // tmpfs
    case 0x4d44:     // FAT
    case 0x2011bab0: // exFAT
    case 0x65735546: // FUSE
        return true;
    default:
        return false;
    }
}

// The request of xfs's call that trims the blocks files hold past their
// end (XFS_IOC_FREE_EOFBLOCKS), as the kernel reads it.
struct XfsEofBlocks {
    uint32_t version;
    uint32_t flags;
    uint32_t uid;
    uint32_t gid;
    uint32_t project;
    uint32_t pad32;
    uint64_t min_file_size;
    uint64_t pad64[12];
};
static_assert(sizeof(XfsEofBlocks) == 128);
constexpr unsigned long xfs_free_eofblocks = _IOR('X', 58, XfsEofBlocks);
constexpr uint32_t xfs_eof_wait = 1 << 0;
constexpr uint32_t xfs_eof_min_size = 1 << 4;
// btrfs's calls that start a commit and wait for one, by its number.
constexpr unsigned long btrfs_start_sync = _IOR(0x94, 24, uint64_t);
constexpr unsigned long btrfs_wait_sync = _IOW(0x94, 22, uint64_t);

// Has btrfs commit what it holds, on the file system of the open directory
// `fd`, and waits for that commit. Returns 0, or -1 where either call fails
// (another file system, a kernel or a filter without them).
int commit_btrfs(int fd)
{
    uint64_t transaction = 0;
    return ioctl(fd, btrfs_start_sync, &transaction) == 0 && ioctl(fd, btrfs_wait_sync, &transaction) == 0 ? 0 : -1;
}

// Has the file system of the open directory `fd`, of type `type`, count
// the space of the files removed from it so far as free, waiting for it.
// btrfs gives that space back at its next commit: one is asked for and
// waited for, without writing out the data others have written meanwhile
// (a recorder's, which a sync would wait for, on a card for many seconds,
// and the daemon could not be stopped meanwhile). xfs frees a removed
// file's blocks in the background, a file of many extents over tens of
// milliseconds, and a sync does not wait for that; its call that trims the
// blocks held past files' ends does, here for files no size reaches, so
// for none. Elsewhere, and where btrfs's calls fail, the file system is
// synced. Returns 0, or -1 where xfs's call was not made or failed: a sync
// would not wait for what xfs frees, and the caller watches for it instead.
int settle_removals(Cycle& cycle, int fd, unsigned long type)
{
    if (type == btrfs_magic) {
        if (commit_btrfs(fd) == 0)
            return 0;
    } else if (type == xfs_magic) {
        if (cycle.xfs_call_refused)
            return -1;
        XfsEofBlocks request = {};
        request.version = 1;
        request.flags = xfs_eof_wait | xfs_eof_min_size;
        request.min_file_size = UINT64_MAX;
        if (ioctl(fd, xfs_free_eofblocks, &request) == 0) {
            cycle.xfs_call_failed = false;
            cycle.xfs_call_worked = true;
            return 0;
        }
        cycle.xfs_call_refused = errno == EPERM;
        cycle.xfs_call_failed = !cycle.xfs_call_refused;
        return -1;
    }
    (void)syncfs(fd);
    return 0;
}

// The free blocks (of usage.f_bsize) the card shows once the space of the
// last removal, whose status was read, is in.
uint64_t removal_target(const Cycle& cycle, const struct statfs& usage)
{
    return cycle.removal_base + cycle.removal_blocks * 512 / static_cast<uint64_t>(usage.f_bsize);
}

// Whether `blocks` free blocks of usage.f_bsize still leave the card short
// of its reserve.
bool short_with(uint64_t blocks, const struct statfs& usage)
{
    uint64_t bytes;
    if (__builtin_mul_overflow(blocks, static_cast<uint64_t>(usage.f_bsize), &bytes))
        return false;
    return bytes / 1048576u < static_cast<uint64_t>(settings.reserve_mb);
}

// After a removal from an xfs card that could not be asked to wait for it:
// xfs frees the file's blocks in the background (a file of many extents
// over tens of milliseconds), which a measurement of its free space sets
// going at once where it was still waiting to begin.
// `free_mb` and `usage` hold a measurement that leaves the card short.
// Measures again every xfs_look_ms until the card is no longer short, the
// blocks the file held show (where its status was read before the removal),
// another file system shows at the path, or nothing more has come for
// xfs_quiet_ms: a file still open elsewhere, or sharing its blocks with a
// copy, frees nothing now, and must not hold up every deletion. A stop ends
// it at once. Where space still came in after xfs_watch_ms, sets
// cycle.settling. Returns as free_megabytes, for the last measurement.
int watch_xfs_removal(Cycle& cycle, uint64_t& free_mb, struct statfs& usage)
{
    const fsid_t fsid = usage.f_fsid;
    const uint64_t reserve = static_cast<uint64_t>(settings.reserve_mb);
    const uint64_t target = cycle.removal_known ? removal_target(cycle, usage) : UINT64_MAX;
    const int64_t start = monotonic_ns() / 1'000'000;
    int64_t last_growth = start;
    uint64_t most = static_cast<uint64_t>(usage.f_bavail);
    for (;;) {
        const uint64_t avail = static_cast<uint64_t>(usage.f_bavail);
        if (free_mb >= reserve || avail >= target)
            return 0;
        const int64_t now = monotonic_ns() / 1'000'000;
        if (avail > most) {
            most = avail;
            last_growth = now;
        }
        if (now - last_growth >= xfs_quiet_ms)
            return 0;
        if (now - start >= xfs_watch_ms) {
            cycle.settling = true;
            return 0;
        }
        if (pause_ms_unless_stopped(xfs_look_ms) != 0)
            return 0;
        int measured = free_megabytes(settings.monitor_dir, free_mb, usage);
        if (measured != 0 || !same_fsid(usage.f_fsid, fsid) || static_cast<unsigned long>(usage.f_type) != xfs_magic)
            return measured;
    }
}

// Measures the free space of the monitored directory, as free_megabytes;
// the first measurement of a pass on btrfs is made on a commit (below).
// Some file systems give a removed file's space back only later: btrfs at
// its next commit, up to half a minute on, xfs a moment after the removal
// (tens of milliseconds for a file of many extents), and both may show part
// of it at once. Measured at once there, a card already above its reserve
// would still look short, and the daemon would go on deleting, on btrfs
// everything it can. So where a file was removed since the last
// measurement and this one leaves the card short of its reserve, the file
// system is made to count what it freed and measured again: on btrfs and
// xfs always, elsewhere where it shows no block more on the same card. Where
// xfs cannot be asked to, the free count is watched until the space shows,
// in the next pass too when it still came in at the end of this one's watch,
// and not at all where the card stays short even with all of the file's
// blocks (the next removal's watch counts them then).
// Never where the removal itself counts the space (ext4, tmpfs, FAT,
// exFAT): there a removal that shows nothing freed nothing (a link of a
// file kept under another name, an empty file, a file still open), and a
// sync would only write out what others wrote, as it would after each of a
// batch of such files. Not on FUSE cards either: the kernel passes no sync
// on to their drivers, which count a removal as they make it, and its
// writing back could wait on a driver that no longer answers.
int measure(Cycle& cycle, uint64_t& free_mb, struct statfs& usage)
{
    int measured = free_megabytes(settings.monitor_dir, free_mb, usage);
    if (measured == 0 && !cycle.pass_committed && static_cast<unsigned long>(usage.f_type) == btrfs_magic) {
        // btrfs counts the data written since its last commit only at the
        // next one, even where the writer synced it (a recorder closing
        // each segment), and commits by itself half a minute apart or
        // more: meanwhile the card fills while its free count stands
        // still, and a pass that deletes nothing commits nothing. So each
        // pass first has the card commit and measures it then.
        cycle.pass_committed = true;
        UniqueFd card(open(settings.monitor_dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        if (card.valid() && commit_btrfs(card.fd) == 0)
            measured = free_megabytes(settings.monitor_dir, free_mb, usage);
    }
    bool removed = cycle.removed_since_measured;
    bool settling = cycle.settling;
    bool pending = cycle.pending_known;
    cycle.removed_since_measured = false;
    cycle.settling = false;
    cycle.pending_known = false;
    const Pass& pass = cycle.pass;
    if (measured != 0)
        return measured;
    const unsigned long type = static_cast<unsigned long>(usage.f_type);
    bool same_card = cycle.card_known && same_fsid(cycle.card_fsid, usage.f_fsid)
        && cycle.card_type == static_cast<long>(usage.f_type);
    bool short_of_reserve = settings.reserve_mb > 0 && free_mb < static_cast<uint64_t>(settings.reserve_mb);
    if ((removed && pass.open && pass.root.fd.valid()) || settling) {
        bool may_show_late = !counts_removals_at_once(type)
            && (type == btrfs_magic || type == xfs_magic
                || static_cast<uint64_t>(usage.f_bavail) <= cycle.avail_blocks);
        if (same_card && short_of_reserve && may_show_late) {
            if (!settling && settle_removals(cycle, pass.root.fd.fd, type) == 0) {
                measured = free_megabytes(settings.monitor_dir, free_mb, usage);
            } else if (type == xfs_magic) {
                // Where the card stays short even with all of the file's
                // space, the next file goes anyway: waiting for that space
                // would only delay it, by the whole quiet time where the
                // space never quite reaches the file's blocks (xfs's index
                // of free space grows as a file of many extents is freed).
                // The file's removal may give a little more than its blocks
                // where its extents fill the gaps between free ones and that
                // index shrinks: a sixteenth of them covers that even for
                // extents of one block, on xfs's smallest blocks.
                uint64_t most = 0;
                if (cycle.removal_known)
                    most = removal_target(cycle, usage)
                        + cycle.removal_blocks * 512 / 16 / static_cast<uint64_t>(usage.f_bsize) + 16;
                if (cycle.removal_known && short_with(most, usage)) {
                    cycle.pending_known = true;
                    cycle.pending_avail = most;
                } else {
                    measured = watch_xfs_removal(cycle, free_mb, usage);
                }
            }
        }
    } else if (pending && same_card && short_of_reserve) {
        // Nothing removed since (a refusal): that space still counts.
        cycle.pending_known = true;
    }
    if (measured == 0)
        cycle.avail_blocks = static_cast<uint64_t>(usage.f_bavail);
    return measured;
}

// One measurement and, when space is short, one deletion.
Step reclaim_step(Cycle& cycle)
{
    if (stop_signal_number() != 0)
        return Step::end;
    struct statfs usage;
    uint64_t free_mb = 0;
    int measured = measure(cycle, free_mb, usage);
    // A stop may have come while the card counted what was freed, or
    // have cut the measurement short (EINTR).
    if (stop_signal_number() != 0)
        return Step::end;
    if (measured == -1) {
        say("statfs %s error, errno=%d\n", Printable(settings.monitor_dir).c_str(), errno);
        return Step::sleep;
    }
    if (measured == -2) {
        if (!cycle.unmeasurable)
            say("Free space of %s cannot be measured, nothing is deleted\n", Printable(settings.monitor_dir).c_str());
        cycle.unmeasurable = true;
        return Step::sleep;
    }
    cycle.unmeasurable = false;
    // Every measurement, short of space or not, tells which file system the
    // path shows. Another one than the batch and the kept listings were
    // found on (the card pulled out, the slot's own directory showing for a
    // pass; another card put in) leaves them nothing to stand for, even when
    // the next card looks like the last in every figure a status read gives,
    // as FUSE cards of one kind do on kernels without unique mount IDs (the
    // ID 0, the same device number, the top inode 1): a pass without the
    // card is then the one sign left.
    if (cycle.card_known
        && (!same_fsid(cycle.card_fsid, usage.f_fsid) || cycle.card_type != static_cast<long>(usage.f_type))) {
        forget_found(cycle);
        cycle.card_root_known = false;
    }
    cycle.card_known = true;
    cycle.card_fsid = usage.f_fsid;
    cycle.card_type = static_cast<long>(usage.f_type);
    cycle.free_mb = free_mb;
    cycle.measured = true;
    if (settings.reserve_mb <= 0 || free_mb >= static_cast<uint64_t>(settings.reserve_mb))
        return Step::sleep;
    // The space of the last removal still comes in: measured again at the
    // next pass, rather than deleting more now.
    if (cycle.settling)
        return Step::sleep;
    if (reload_pending())
        return Step::reload;

    Pass& pass = cycle.pass;
    CandidateList& candidates = cycle.candidates;
    bool searching = candidates.cursor >= candidates.entry_count;
    // Another card under the same path since the pass began, or another
    // directory there (renamed away, mounted over): the ID of the file
    // system tells at every deletion where it has one, the path itself
    // before every search, and at every deletion where it has none.
    if (pass.open
        && (!same_fsid(pass.fsid, usage.f_fsid)
            || ((searching || !has_fsid(usage.f_fsid)) && !root_still_at_path(pass))))
        pass.close();
    if (!pass.open && open_pass(cycle, usage) != 0)
        return Step::end;

    if (candidates.cursor >= candidates.entry_count) {
        drop_batch(cycle);
        int result = -1;
        if (pass.root.fd.valid()) {
            result = collect_oldest(candidates, pass.root, pass.batch_dir);
        } else if (pass.led_off) {
            // Card content, not a setting: what lies behind it is not the
            // card's to reclaim. Said once; the path is tried at every pass.
            if (!cycle.led_off_said)
                say("A link on the way to %s leads off its file system, nothing is deleted\n",
                    Printable(settings.monitor_dir).c_str());
            cycle.led_off_said = true;
            return Step::sleep;
        } else {
            say("%s does not exist\n", Printable(settings.monitor_dir).c_str());
        }
        if (stop_signal_number() != 0)
            return Step::end;
        if (result != 0) {
            say("%d: got error return\n", 918);
            (void)pause_unless_stopped(3);
            return Step::end;
        }
        cycle.batch_removed = false;
        cycle.batch_resumed = false;
        cycle.batch_at_path = true;
        cycle.batch_refusals = {};
        go_past_refused(cycle, true);
    } else if (cycle.refused.names.count > 0) {
        go_past_refused(cycle, false);
    }
    return delete_next(cycle);
}

void report_status(const Cycle& cycle)
{
    if (cycle.unmeasurable)
        notify_status("Free space of %s cannot be measured", Printable(settings.monitor_dir).c_str());
    else if (cycle.measured)
        notify_status("Free space %llu MB, reserve %d MB, %llu files deleted since start",
                      static_cast<unsigned long long>(cycle.free_mb), settings.reserve_mb,
                      static_cast<unsigned long long>(cycle.deleted));
}

} // namespace

int free_megabytes(const char* path, uint64_t& megabytes, struct statfs& usage)
{
    if (statfs(path, &usage) != 0)
        return -1;
    // No blocks, or blocks of no size, measure nothing: read as no free
    // space, they would have the whole card deleted.
    if (usage.f_blocks == 0 || usage.f_bsize <= 0)
        return -2;
    // More bytes than 64 bits hold is as much room as can be told.
    uint64_t bytes;
    if (__builtin_mul_overflow(static_cast<uint64_t>(usage.f_bavail), static_cast<uint64_t>(usage.f_bsize), &bytes))
        bytes = UINT64_MAX;
    megabytes = bytes / 1048576u;
    return 0;
}

int monitor_cycle(int watch_fd, char* last_dir)
{
    Cycle cycle;
    for (;;) {
        if (poll_config_watch(watch_fd, last_dir, cycle.candidates) != 0)
            return 255;
        // A stop can only have come in during a reload's wait here.
        if (stop_signal_number())
            return 0;
        Step step = Step::sleep;
        if (access(settings.monitor_dir, F_OK) != 0) {
            if (errno == EINTR && stop_signal_number() != 0)
                return 0;
            say("Directory %s disappears!\n", Printable(settings.monitor_dir).c_str());
            forget_found(cycle);
            notify_status("Waiting for the card at %s", Printable(settings.monitor_dir).c_str());
        } else {
            cycle.refused_in_a_row = 0;
            cycle.pass_committed = false;
            while ((step = reclaim_step(cycle)) == Step::go_on) {
            }
            if (step == Step::end)
                return 0;
            report_status(cycle);
        }
        cycle.pass.close();
        if (step == Step::reload)
            continue;
        if (pause_seconds(3) < 0)
            return 0;
    }
}
