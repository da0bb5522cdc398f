// Live reload: the daemon watches its configuration file and re-reads it when
// it is modified or replaced. The watch is polled once right after start-up
// and then after every 3-second sleep, never while reclaiming, so each test
// orders its edits against markers the daemon prints:
//  - a reload's summary is followed by one measurement and the sleep, so edits
//    made right after it reach the daemon together at the next poll;
//  - with the monitored directory missing, every pass prints "disappears"
//    right after its poll and then sleeps, without measuring. One such line
//    that comes after an action tells that a poll has seen the action; it
//    takes two when the pass that was running during the action may have
//    printed the first.
// Whatever must NOT cause a reload is followed by such a marker before the
// reload count is checked. A wrong reload while the directory is missing
// would stop the markers: the reload would wait for the directory.

#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace e2e;

const std::string reload_message = "Configure file has been changed, begin to reload config ...\n";
const std::string missing_dir_message = "Monitored dir string is empty or does not exist\n";

constexpr double deadline = 15;
constexpr time_t day = 86400;

std::string reserve_line(int mb)
{
    return "Reserved space:       " + std::to_string(mb) + " MB\n";
}

std::string monitor_line(const std::string& dir)
{
    return "Monitoring directory: " + dir + "\n";
}

std::string deleted(const std::string& path)
{
    return "delete file " + path + "\n";
}

std::string disappears(const std::string& dir)
{
    return "Directory " + dir + " disappears!\n";
}

// Appends in place, the way `echo >>` does: the file keeps its inode.
void append_text(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ssize_t wrote = write(fd, text.data(), text.size());
    int cause = errno;
    close(fd);
    ASSERT_EQ(wrote, static_cast<ssize_t>(text.size())) << "append to " << path << ": " << strerror(cause);
}

// Writes a new file beside `path` and renames it over `path`, as
// configuration tools do for an atomic save: the old inode goes away.
void replace_by_rename(const std::string& path, const std::string& text)
{
    std::string fresh = path + ".fresh";
    ASSERT_NO_FATAL_FAILURE(write_text(fresh, text));
    ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0) << "rename over " << path << ": " << strerror(errno);
}

void remove_dir(const std::string& dir)
{
    ASSERT_EQ(rmdir(dir.c_str()), 0) << "rmdir " << dir << ": " << strerror(errno);
}

// A private /etc without a configuration file (the first reading at start-up
// always looks there), the watched file on a tmpfs of its own, and the card.
class WatchTest : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(overlay_etc());
        ASSERT_NO_FATAL_FAILURE(mount_tmpfs(path("conf"), 1 * MB));
    }

    std::string conf() const { return path("conf/roomwarden.conf"); }
    std::string card() const { return path("card"); }
    std::string card(const std::string& relative) const { return card() + "/" + relative; }

    // The daemon's arguments: it writes `dir` and `reserve` to conf() and
    // then watches that file.
    std::vector<std::string> args(const std::string& dir, int reserve) const
    {
        return { "-m", dir, "-r", std::to_string(reserve), "-c", conf() };
    }
};

// ---- Reload on modification --------------------------------------------

using WatchReload = WatchTest;

// Five 3 MB files on a 20 MB card leave 5 MB free, enough for the reserve of
// 4 MB. The appended reserve of 10 MB is taken at the next poll, shown in the
// summary, and acted on at once: the two oldest files go (5 -> 8 -> 11 MB).
// Then the tree is moved away. That pass tested its presence before
// deleting, so the first "disappears" comes from a later pass, whose poll has
// seen everything queued until then (the daemon's own reading of the file
// included) and reloaded nothing: a reload there would wait for the missing
// directory instead.
TEST_F(WatchReload, AppendedReserveIsReloadedOnceAndStartsReclaim)
{
    E2E_REQUIRE(mount_tmpfs(card(), 20 * MB));
    const std::string dir = card("data");
    for (int i = 1; i <= 5; ++i)
        E2E_REQUIRE(make_file(dir + "/f" + std::to_string(i), 3 * MB, ago((10 - i) * day)));
    ASSERT_EQ(free_mb(card()), 5u);

    Daemon daemon(args(dir, 4));
    ASSERT_TRUE(daemon.wait_for(reserve_line(4), deadline));

    E2E_REQUIRE(append_text(conf(), "\nreserve:10"));
    ASSERT_TRUE(daemon.wait_for(reload_message + monitor_line(dir) + reserve_line(10), deadline));
    ASSERT_TRUE(daemon.wait_for(deleted(dir + "/f2"), deadline));
    EXPECT_EQ(daemon.count("Free space is smaller than 10 MB, delete file " + dir + "/f1\n"), 1u);
    EXPECT_EQ(daemon.count("delete file "), 2u);
    EXPECT_EQ(list_tree(dir), (std::vector<std::string> { "f3", "f4", "f5" }));

    ASSERT_EQ(rename(dir.c_str(), card("away").c_str()), 0) << strerror(errno);
    ASSERT_TRUE(daemon.wait_for(disappears(dir), deadline));
    EXPECT_EQ(daemon.count(reload_message), 1u);
    EXPECT_EQ(daemon.count("delete file "), 2u);
}

// Two appends and a rewrite in place, all made right after a reload's summary
// and so before the next poll, give one reload that reads the final text.
// Then the directory goes: the second "disappears" comes from a pass after
// the one that reloaded, and nothing was left over for it to reload.
TEST_F(WatchReload, SeveralEditsBeforeOnePollGiveOneReload)
{
    E2E_REQUIRE(mount_tmpfs(card(), 8 * MB));
    const std::string dir = card("data");
    E2E_REQUIRE(make_dir(dir));
    Daemon daemon(args(dir, 1));
    ASSERT_TRUE(daemon.wait_for(reserve_line(1), deadline));

    E2E_REQUIRE(append_text(conf(), "\nreserve:2"));
    ASSERT_TRUE(daemon.wait_for(reserve_line(2), deadline));
    E2E_REQUIRE(append_text(conf(), "\nreserve:3"));
    E2E_REQUIRE(append_text(conf(), "\nreserve:4"));
    E2E_REQUIRE(write_text(conf(), "monitor:" + dir + "\nreserve:5"));

    ASSERT_TRUE(daemon.wait_for(reserve_line(5), deadline));
    E2E_REQUIRE(remove_dir(dir));
    ASSERT_TRUE(daemon.wait_for_count(disappears(dir), 2, deadline));
    EXPECT_EQ(daemon.count(reload_message), 2u);
    EXPECT_EQ(daemon.count(reserve_line(3)), 0u);
    EXPECT_EQ(daemon.count(reserve_line(4)), 0u);
    EXPECT_EQ(daemon.count(reserve_line(5)), 1u);
}

// ---- Access that changes nothing ---------------------------------------

struct Access {
    const char* name;
    void (*act)(const std::string& conf);
};

void PrintTo(const Access& value, std::ostream* out)
{
    *out << value.name;
}

void touch_file(const std::string& conf)
{
    set_mtime(conf, ago(3600));
}

void change_mode(const std::string& conf)
{
    ASSERT_EQ(chmod(conf.c_str(), 0600), 0) << strerror(errno);
}

void read_file(const std::string& conf)
{
    EXPECT_NE(read_text(conf), "");
}

void open_for_writing_only(const std::string& conf)
{
    int fd = open(conf.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
}

// A second name (and taking it away again) changes the file's link count, as a
// replacement or a deletion does, but the path still names the same file.
void add_and_drop_second_name(const std::string& conf)
{
    const std::string backup = conf + ".bak";
    ASSERT_EQ(link(conf.c_str(), backup.c_str()), 0) << strerror(errno);
    ASSERT_EQ(unlink(backup.c_str()), 0) << strerror(errno);
}

class WatchNoReload : public WatchTest, public testing::WithParamInterface<Access> {};

// The access is made while the daemon sleeps between two "disappears" passes;
// the second of them has polled what it caused, without a reload. The watch is
// still there afterwards: the next real edit is reloaded.
TEST_P(WatchNoReload, AccessWithoutModificationIsNotReloaded)
{
    E2E_REQUIRE(mount_tmpfs(card(), 8 * MB));
    const std::string dir = card("data");
    E2E_REQUIRE(make_dir(dir));
    Daemon daemon(args(dir, 1));
    ASSERT_TRUE(daemon.wait_for(reserve_line(1), deadline));
    E2E_REQUIRE(remove_dir(dir));
    ASSERT_TRUE(daemon.wait_for(disappears(dir), deadline));

    size_t passes = daemon.count(disappears(dir));
    E2E_REQUIRE(GetParam().act(conf()));
    ASSERT_TRUE(daemon.wait_for_count(disappears(dir), passes + 1, deadline));
    EXPECT_EQ(daemon.count(reload_message), 0u);

    E2E_REQUIRE(make_dir(dir));
    E2E_REQUIRE(append_text(conf(), "\nreserve:3"));
    ASSERT_TRUE(daemon.wait_for(reserve_line(3), deadline));
    EXPECT_EQ(daemon.count(reload_message), 1u);
}

INSTANTIATE_TEST_SUITE_P(WatchAccesses, WatchNoReload,
    testing::Values(Access { "touch", touch_file }, Access { "chmod", change_mode }, Access { "read", read_file },
        Access { "open_for_writing_only", open_for_writing_only },
        Access { "second_name_added_and_dropped", add_and_drop_second_name }),
    [](const testing::TestParamInfo<Access>& test) { return std::string(test.param.name); });

// ---- Replacement -------------------------------------------------------

// What else keeps the replaced file alive after the rename: nothing, a
// reader that still has it open (a pager, a log shipper), or a second name (a
// backup made with hard links). The kernel ends the watch on the old file only
// once nothing keeps it, so the replacement must be seen without waiting for
// that.
enum class OldKept { nothing, open_by_a_reader, second_name };

// A reader of the configuration: the descriptor it holds open, closed when
// the test ends.
struct Reader {
    int fd = -1;
    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct Replacement {
    const char* name;
    bool modify_first; // an in-place edit just before the rename, as one save of some tools
    OldKept old_kept = OldKept::nothing;
};

void PrintTo(const Replacement& value, std::ostream* out)
{
    *out << value.name;
}

class WatchReplace : public WatchTest, public testing::WithParamInterface<Replacement> {};

// Right after a reload (2 MB), before the next poll: optionally an append
// (3 MB, never to be seen), then a new file (4 MB) renamed over the path,
// the old file possibly kept alive by a reader or a second name. The next
// poll watches the new file and reloads it once; a later in-place edit of the
// new file (5 MB) is seen, so the watch was really added again.
TEST_P(WatchReplace, ReplacedFileIsReloadedAndWatchedAgain)
{
    E2E_REQUIRE(mount_tmpfs(card(), 8 * MB));
    Daemon daemon(args(card(), 1));
    ASSERT_TRUE(daemon.wait_for(reserve_line(1), deadline));
    E2E_REQUIRE(append_text(conf(), "\nreserve:2"));
    ASSERT_TRUE(daemon.wait_for(reserve_line(2), deadline));

    if (GetParam().modify_first)
        E2E_REQUIRE(append_text(conf(), "\nreserve:3"));
    Reader reader;
    if (GetParam().old_kept == OldKept::open_by_a_reader) {
        reader.fd = open(conf().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader.fd, 0) << strerror(errno);
    } else if (GetParam().old_kept == OldKept::second_name) {
        ASSERT_EQ(link(conf().c_str(), (conf() + ".bak").c_str()), 0) << strerror(errno);
    }
    E2E_REQUIRE(replace_by_rename(conf(), "monitor:" + card() + "\nreserve:4"));
    ASSERT_TRUE(daemon.wait_for(reserve_line(4), deadline));
    EXPECT_EQ(daemon.count(reload_message), 2u);

    E2E_REQUIRE(append_text(conf(), "\nreserve:5"));
    ASSERT_TRUE(daemon.wait_for(reserve_line(5), deadline));
    EXPECT_EQ(daemon.count(reload_message), 3u);
    EXPECT_EQ(daemon.count(reserve_line(3)), 0u);
    EXPECT_EQ(daemon.count(reserve_line(4)), 1u);
}

INSTANTIATE_TEST_SUITE_P(WatchSaves, WatchReplace,
    testing::Values(Replacement { "renamed_over", false }, Replacement { "modified_then_renamed_over", true },
        Replacement { "renamed_over_a_file_still_open", false, OldKept::open_by_a_reader },
        Replacement { "renamed_over_a_file_with_a_second_name", false, OldKept::second_name }),
    [](const testing::TestParamInfo<Replacement>& test) { return std::string(test.param.name); });

// ---- Losing the file ---------------------------------------------------

struct Deletion {
    const char* name;
    bool modify_first;
    bool still_open = false; // a reader has the file open when it is deleted
};

void PrintTo(const Deletion& value, std::ostream* out)
{
    *out << value.name;
}

class WatchDeleted : public WatchTest, public testing::WithParamInterface<Deletion> {};

// Once the file is gone the watch cannot be added again: the daemon ends with
// 255 at the next poll, also when an edit came just before the deletion (the
// record of the watch's end is not lost behind that edit), also when a reader
// still has the file open (the kernel ends the watch only when it closes),
// and without reloading a file that no longer exists.
TEST_P(WatchDeleted, DeletedFileEndsTheDaemon)
{
    E2E_REQUIRE(mount_tmpfs(card(), 8 * MB));
    Daemon daemon(args(card(), 1));
    ASSERT_TRUE(daemon.wait_for(reserve_line(1), deadline));
    E2E_REQUIRE(append_text(conf(), "\nreserve:2"));
    ASSERT_TRUE(daemon.wait_for(reserve_line(2), deadline));

    if (GetParam().modify_first)
        E2E_REQUIRE(append_text(conf(), "\nreserve:3"));
    Reader reader;
    if (GetParam().still_open) {
        reader.fd = open(conf().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader.fd, 0) << strerror(errno);
    }
    ASSERT_EQ(unlink(conf().c_str()), 0) << strerror(errno);

    EXPECT_EQ(daemon.wait_exit(deadline), exited(255));
    EXPECT_EQ(daemon.count("Inotify_add_watch error, errno = 2\n"), 1u);
    EXPECT_EQ(daemon.count(reload_message), 1u);
    EXPECT_EQ(daemon.count(reserve_line(3)), 0u);
}

INSTANTIATE_TEST_SUITE_P(WatchDeletions, WatchDeleted,
    testing::Values(Deletion { "deleted", false }, Deletion { "modified_then_deleted", true },
        Deletion { "deleted_while_open", false, true }),
    [](const testing::TestParamInfo<Deletion>& test) { return std::string(test.param.name); });

using WatchRenamedAway = WatchTest;

// The watch follows the file to its new name. A new file made at the path is
// not watched: creating it, and editing it two passes later, reload nothing.
// An edit of the renamed file is still seen, and the reload reads the path.
TEST_F(WatchRenamedAway, NewFileAtThePathIsNotWatched)
{
    E2E_REQUIRE(mount_tmpfs(card(), 8 * MB));
    const std::string dir = card("data");
    const std::string moved = conf() + ".moved";
    E2E_REQUIRE(make_dir(dir));
    Daemon daemon(args(dir, 1));
    ASSERT_TRUE(daemon.wait_for(reserve_line(1), deadline));
    E2E_REQUIRE(remove_dir(dir));
    ASSERT_TRUE(daemon.wait_for(disappears(dir), deadline));

    size_t passes = daemon.count(disappears(dir));
    ASSERT_EQ(rename(conf().c_str(), moved.c_str()), 0) << strerror(errno);
    E2E_REQUIRE(write_text(conf(), "monitor:" + dir + "\nreserve:7"));
    E2E_REQUIRE(append_text(conf(), "\nreserve:8"));
    ASSERT_TRUE(daemon.wait_for_count(disappears(dir), passes + 1, deadline));
    E2E_REQUIRE(append_text(conf(), "\nreserve:9"));
    ASSERT_TRUE(daemon.wait_for_count(disappears(dir), passes + 2, deadline));
    EXPECT_EQ(daemon.count(reload_message), 0u);

    E2E_REQUIRE(make_dir(dir));
    E2E_REQUIRE(append_text(moved, "\nreserve:99"));
    ASSERT_TRUE(daemon.wait_for(reserve_line(9), deadline));
    EXPECT_EQ(daemon.count(reload_message), 1u);
    EXPECT_EQ(daemon.count(reserve_line(99)), 0u);
}

// ---- Pending candidates across a reload --------------------------------

struct CandidateCase {
    const char* name;
    const char* appended_line; // "%s" stands for the card's path
    const char* summary_line;  // shows that the reload took the line
    const char* deleted;       // the deletion the next shortage makes
    std::vector<const char*> kept;
};

void PrintTo(const CandidateCase& value, std::ostream* out)
{
    *out << value.name;
}

std::string with_card(const char* text, const std::string& card)
{
    std::string result = text;
    size_t at = result.find("%s");
    if (at != std::string::npos)
        result.replace(at, 2, card);
    return result;
}

class WatchCandidates : public WatchTest, public testing::WithParamInterface<CandidateCase> {};

// card/old holds o1..o4 (3 MB each) and card/new n1, n2 (3 MB each) on a
// 20 MB card: 2 MB free for a reserve of 4. The first pass searches card/old
// and deletes o1, leaving o2..o4 pending. Then o0 (1 MB), older than all,
// joins card/old: a new search would pick it first, the pending batch would
// not. After the reload, 1 MB more makes space short again, and the deletion
// that follows tells whether the batch was kept or dropped.
TEST_P(WatchCandidates, ReloadKeepsOrDropsPendingCandidates)
{
    const CandidateCase& c = GetParam();
    E2E_REQUIRE(mount_tmpfs(card(), 20 * MB));
    for (int i = 1; i <= 4; ++i)
        E2E_REQUIRE(make_file(card("old/o" + std::to_string(i)), 3 * MB, ago((11 - i) * day)));
    E2E_REQUIRE(make_file(card("new/n1"), 3 * MB, ago(6 * day)));
    E2E_REQUIRE(make_file(card("new/n2"), 3 * MB, ago(5 * day)));
    ASSERT_EQ(free_mb(card()), 2u);

    Daemon daemon(args(card("old"), 4));
    ASSERT_TRUE(daemon.wait_for(deleted(card("old/o1")), deadline));
    E2E_REQUIRE(make_file(card("old/o0"), 1 * MB, ago(20 * day)));

    E2E_REQUIRE(append_text(conf(), with_card(c.appended_line, card())));
    ASSERT_TRUE(daemon.wait_for(with_card(c.summary_line, card()), deadline));
    E2E_REQUIRE(make_file(card("filler"), 1 * MB));

    ASSERT_TRUE(daemon.wait_for(deleted(with_card(c.deleted, card())), deadline));
    EXPECT_EQ(daemon.count("delete file "), 2u);
    EXPECT_EQ(daemon.count(reload_message), 1u);
    for (const char* name : c.kept)
        EXPECT_TRUE(exists(card(name))) << name;
}

INSTANTIATE_TEST_SUITE_P(WatchReloads, WatchCandidates,
    testing::Values(
        // The next shortage starts a new search in the new tree.
        CandidateCase { "monitor_changed", "\nmonitor:%s/new", "Monitoring directory: %s/new\n", "%s/new/n1",
            { "old/o0", "old/o2" } },
        // The pending o2 goes although its name is ignored now.
        CandidateCase { "ignore_added", "\nignore:o2", "Ignore iterm list:    o2\n", "%s/old/o2", { "old/o0" } },
        // The same tree spelled with a trailing '/' differs from the remembered
        // text (slashes are stripped only at start-up): a new search, whose
        // paths keep the slash.
        CandidateCase { "trailing_slash", "\nmonitor:%s/old/", "Monitoring directory: %s/old/\n", "%s/old//o0",
            { "old/o2" } }),
    [](const testing::TestParamInfo<CandidateCase>& test) { return std::string(test.param.name); });

// ---- A reload waiting for its directory --------------------------------

using WatchAwait = WatchTest;

// The reloaded file names a directory that does not exist yet: the daemon
// waits in the reload, re-reading every 3 s, and deletes nothing even though
// space has run short meanwhile. Once the directory appears (card/data renamed
// to it) the summary follows and the shortage is met from the new tree.
TEST_F(WatchAwait, ReloadWaitsUntilTheNamedDirectoryExists)
{
    E2E_REQUIRE(mount_tmpfs(card(), 20 * MB));
    for (int i = 1; i <= 4; ++i)
        E2E_REQUIRE(make_file(card("data/d" + std::to_string(i)), 3 * MB, ago((10 - i) * day)));
    const std::string later = card("later");
    Daemon daemon(args(card("data"), 4));
    ASSERT_TRUE(daemon.wait_for(reserve_line(4), deadline));

    E2E_REQUIRE(append_text(conf(), "\nmonitor:" + later));
    ASSERT_TRUE(daemon.wait_for(reload_message + missing_dir_message, deadline));
    E2E_REQUIRE(make_file(card("filler"), 6 * MB));
    ASSERT_EQ(free_mb(card()), 2u);
    size_t waits = daemon.count(missing_dir_message);
    ASSERT_TRUE(daemon.wait_for_count(missing_dir_message, waits + 2, deadline));
    EXPECT_EQ(daemon.count("delete file "), 0u);
    EXPECT_EQ(daemon.count("Monitoring directory: "), 1u);

    ASSERT_EQ(rename(card("data").c_str(), later.c_str()), 0) << strerror(errno);
    ASSERT_TRUE(daemon.wait_for(monitor_line(later), deadline));
    ASSERT_TRUE(daemon.wait_for(deleted(later + "/d1"), deadline));
    EXPECT_EQ(daemon.count(reload_message), 1u);
    EXPECT_EQ(list_tree(later), (std::vector<std::string> { "d2", "d3", "d4" }));
}

} // namespace
