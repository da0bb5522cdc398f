// End-to-end tests of the reclaim cycle: the real daemon on tmpfs cards of a
// known size. tmpfs charges whole 4 KiB pages of file data and nothing for
// directories or short symbolic links, so the free space the daemon measures
// is exact and every test knows how many files must go before the reserve is
// met. The order is fixed by file ages set with utimensat, well apart.
//
// Passes with enough space print nothing. Where a test must show that a pass
// did NOT delete, it waits for a later, positive sign of life: a reload of
// the configuration file announced at the start of a later pass, or a second
// shortage whose deletion it observes.

#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr time_t day = 86400;
constexpr uint64_t page = 4096;

const std::string deletion_prefix = "Free space is smaller than ";
const std::string nothing_left
    = "Directory is empty or there is no file to be deleted, the reserved space is too big!!!\n";
const std::string search_error = "918: got error return\n";

std::string deleted(int reserve, const std::string& file)
{
    return deletion_prefix + std::to_string(reserve) + " MB, delete file " + file + "\n";
}

std::string summary(const std::string& dir, int reserve)
{
    return "Monitoring directory: " + dir + "\nReserved space:       " + std::to_string(reserve) + " MB\n";
}

std::string summary(const std::string& dir, const std::string& ignore_line, int reserve)
{
    return "Monitoring directory: " + dir + "\n" + ignore_line + "\nReserved space:       "
        + std::to_string(reserve) + " MB\n";
}

std::string stopped(int signal_number)
{
    return "got SIG " + std::to_string(signal_number) + ", exiting...\n";
}

void remount(const std::string& dir, unsigned long flags)
{
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | flags, nullptr), 0)
        << "remount " << dir << ": " << strerror(errno);
}

class ReclaimTest : public E2eTest {
protected:
    std::string card() const { return path("card"); }
    std::string card(const std::string& relative) const { return card() + "/" + relative; }
    // Outside the card, so the daemon's own writes to it never change the
    // free space it measures.
    std::string conf() const { return path("roomwarden.conf"); }

    void mount_card(uint64_t megabytes) { mount_tmpfs(card(), megabytes * MB); }

    // The daemon with the settings on the command line; it writes them to
    // conf() before its first pass.
    Daemon start(const std::string& dir, const std::string& reserve, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = { "-m", dir, "-r", reserve, "-c", conf() };
        args.insert(args.end(), extra.begin(), extra.end());
        return Daemon(args);
    }

    // Ends the daemon as a supervisor would; everything it printed is in
    // out() afterwards.
    void stop(Daemon& daemon)
    {
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_exit(10), exited(0));
    }

    // Rewrites the first byte of the configuration file with itself: the
    // content never changes, yet the watch reports a modification, which the
    // daemon announces at the start of its next pass.
    void touch_config()
    {
        int fd = open(conf().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << conf() << ": " << strerror(errno);
        char first = 0;
        bool same = pread(fd, &first, 1, 0) == 1 && pwrite(fd, &first, 1, 0) == 1;
        int cause = errno;
        close(fd);
        ASSERT_TRUE(same) << "rewrite " << conf() << ": " << strerror(cause);
    }

    // Returns once at least one whole pass, free-space measurement included,
    // has run since the call. A change made before the first pass polled the
    // watch is seen by that very pass, before it measures; a second change,
    // made after the first was announced, can only be seen by a later pass.
    void await_whole_pass(Daemon& daemon)
    {
        for (int round = 0; round < 2; ++round) {
            size_t seen = daemon.count(reload_notice);
            E2E_REQUIRE(touch_config());
            ASSERT_TRUE(daemon.wait_for_count(reload_notice, seen + 1, 10));
        }
        ASSERT_TRUE(wait_until([&] { return reload_read(daemon.out()); }, 10)) << daemon.out();
    }
};

// ---- Settings summary and usage -------------------------------------------

struct SummaryCase {
    const char* name;
    std::string dir_suffix; // appended to the card's path on the command line
    std::vector<std::string> extra;
    std::string reserve;
    std::optional<std::string> ignore_line; // between the other two, when printed
    int shown_reserve;
};

void PrintTo(const SummaryCase& c, std::ostream* out) { *out << c.name; }

class ReclaimSettings : public ReclaimTest, public testing::WithParamInterface<SummaryCase> { };

TEST_P(ReclaimSettings, SummaryIsPrintedWhileTheDaemonRuns)
{
    const SummaryCase& c = GetParam();
    E2E_REQUIRE(mount_card(20));
    const std::string expected
        = c.ignore_line ? summary(card(), *c.ignore_line, c.shown_reserve) : summary(card(), c.shown_reserve);

    auto daemon = start(card() + c.dir_suffix, c.reserve, c.extra);
    ASSERT_TRUE(daemon.wait_for(expected, 10));
    // Seen while it still runs: its output reaches the pipe line by line,
    // not when a buffer fills or the process ends.
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.out(), expected);

    stop(daemon);
    EXPECT_EQ(daemon.out(), expected + stopped(SIGTERM));
    EXPECT_EQ(daemon.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Reclaim, ReclaimSettings,
    testing::Values(SummaryCase { "plain", "", {}, "7", std::nullopt, 7 },
        // Both trailing slashes go; blanks around names and empty pieces too.
        SummaryCase { "ignore_list", "//", { "-i", " event , test.txt,," }, "12",
            "Ignore iterm list:    event, test.txt", 12 },
        // A list that is present but holds no name prints an empty line.
        SummaryCase { "empty_ignore_list", "", { "-i", " , " }, "0", "", 0 },
        // The low 32 bits of the number: the only way to a negative reserve
        // from the command line.
        SummaryCase { "wrapped_reserve", "", {}, "4294967291", std::nullopt, -5 }),
    case_name<SummaryCase>);

class ReclaimUsage : public ReclaimTest { };

TEST_F(ReclaimUsage, HelpPrintsTheUsageTextAndEnds)
{
    // The status of an early end is that of the first reading of the default
    // configuration file; the overlay makes sure there is none.
    E2E_REQUIRE(overlay_etc());
    if (exists("/etc/roomwarden.conf")) {
        ASSERT_EQ(unlink("/etc/roomwarden.conf"), 0) << strerror(errno);
    }

    Daemon daemon({ "-h" });
    EXPECT_EQ(daemon.wait_exit(10), exited(254));
    EXPECT_EQ(daemon.out(),
        "Usage: roomwarden [options]\n"
        "options:\n"
        "-m --monitor [string]\t\tthe directory to be monitored\n"
        "-i --ignore [string]\t\tFile(s) that will not be removed, without path\n"
        "-r --reserved_space [num]\treserved space (MB), default 128MB\n"
        "-c --config [string]\t\tthe path of the configuration file, default \"/etc/roomwarden.conf\"\n"
        "-h --help\t\t\tshow help\n"
        "e.g. roomwarden -m /storage/sda1 -i event,test.txt -c /etc/roomwarden.conf -r 128\n");
    EXPECT_EQ(daemon.err(), "");
}

// ---- Which files go, and in what order ------------------------------------

class ReclaimOrder : public ReclaimTest { };

TEST_F(ReclaimOrder, OldestFilesGoOneByOneUntilTheReserveIsMet)
{
    // 20 MB holding 18 MB: 2 MB free, 8 MB wanted. Oldest first, a (1 MB)
    // gives 3 and b (5 MB) gives 8: exactly two deletions, whatever c, d and
    // e weigh, because the space is measured again after each.
    E2E_REQUIRE(mount_card(20));
    E2E_REQUIRE(make_file(card("e"), 6 * MB, ago(10 * day)));
    E2E_REQUIRE(make_file(card("c"), 2 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(card("a"), 1 * MB, ago(50 * day)));
    E2E_REQUIRE(make_file(card("d"), 4 * MB, ago(20 * day)));
    E2E_REQUIRE(make_file(card("b"), 5 * MB, ago(40 * day)));
    ASSERT_EQ(free_mb(card()), 2u);

    auto daemon = start(card(), "8");
    ASSERT_TRUE(daemon.wait_for(deleted(8, card("b")), 10));
    EXPECT_EQ(free_mb(card()), 8u);
    stop(daemon);

    EXPECT_EQ(daemon.out(), summary(card(), 8) + deleted(8, card("a")) + deleted(8, card("b")) + stopped(SIGTERM));
    EXPECT_EQ(list_tree(card()), (std::vector<std::string> { "c", "d", "e" }));
}

TEST_F(ReclaimOrder, DescendsIntoTheOldestDirectoryAndRemovesEmptyOnes)
{
    // rec is the oldest entry, so the search goes into it; there the batch is
    // x and y, the files before the first subdirectory. w, after sub, is not
    // in it, although sub holds the oldest file of the card. Empty
    // directories met on the way, at the top and inside rec, are removed.
    E2E_REQUIRE(mount_card(20));
    E2E_REQUIRE(make_file(card("rec/x"), 3 * MB, ago(50 * day)));
    E2E_REQUIRE(make_file(card("rec/y"), 3 * MB, ago(40 * day)));
    E2E_REQUIRE(make_file(card("rec/sub/s"), 3 * MB, ago(90 * day)));
    E2E_REQUIRE(make_file(card("rec/w"), 3 * MB, ago(30 * day)));
    E2E_REQUIRE(make_dir(card("rec/old"), ago(70 * day)));
    E2E_REQUIRE(set_mtime(card("rec/sub"), ago(35 * day)));
    E2E_REQUIRE(set_mtime(card("rec"), ago(60 * day)));
    E2E_REQUIRE(make_file(card("top"), 3 * MB, ago(20 * day)));
    E2E_REQUIRE(make_dir(card("hollow"), ago(80 * day)));
    ASSERT_EQ(free_mb(card()), 5u);

    // 14 MB wanted: three deletions. After x and y the batch is used up and
    // a new search begins; deleting from rec made it the newest entry of the
    // card, so the third file is top, and w stays.
    auto daemon = start(card(), "14");
    ASSERT_TRUE(daemon.wait_for(deleted(14, card("top")), 10));
    stop(daemon);

    EXPECT_EQ(daemon.out(),
        summary(card(), 14) + "Delete empty dir hollow\n" + "Delete empty dir old\n" + deleted(14, card("rec/x"))
            + deleted(14, card("rec/y")) + deleted(14, card("top")) + stopped(SIGTERM));
    EXPECT_EQ(list_tree(card()), (std::vector<std::string> { "rec/", "rec/sub/", "rec/sub/s", "rec/w" }));
}

TEST_F(ReclaimOrder, IgnoredNamesSurviveAtEveryDepthEvenWhenNothingElseIsLeft)
{
    // keep.txt and vault are ignored as files and as directories, at the top
    // and one level down. d holds nothing but ignored names: it is skipped,
    // not removed. Once f1..f3 are gone the card is still short, nothing is
    // left to delete, and the daemon ends.
    E2E_REQUIRE(mount_card(16));
    E2E_REQUIRE(make_file(card("keep.txt"), 3 * MB, ago(90 * day)));
    E2E_REQUIRE(make_file(card("vault/v.dat"), 3 * MB, ago(95 * day)));
    E2E_REQUIRE(make_dir(card("vault/empty"), ago(99 * day)));
    E2E_REQUIRE(set_mtime(card("vault"), ago(80 * day)));
    E2E_REQUIRE(make_file(card("d/keep.txt"), 3 * MB, ago(96 * day)));
    E2E_REQUIRE(make_file(card("d/vault/x.dat"), 1 * MB, ago(97 * day)));
    E2E_REQUIRE(set_mtime(card("d"), ago(70 * day)));
    E2E_REQUIRE(make_file(card("f1"), 1 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(card("f2"), 1 * MB, ago(20 * day)));
    E2E_REQUIRE(make_file(card("f3"), 1 * MB, ago(10 * day)));
    ASSERT_EQ(free_mb(card()), 3u);

    auto daemon = start(card(), "9", { "-i", "keep.txt,vault" });
    EXPECT_EQ(daemon.wait_exit(20), exited(0));

    const std::string skip_d = "skip dir " + card() + "/d\n";
    EXPECT_EQ(daemon.out(),
        summary(card(), "Ignore iterm list:    keep.txt, vault", 9) + skip_d + deleted(9, card("f1"))
            + deleted(9, card("f2")) + deleted(9, card("f3")) + skip_d + nothing_left + search_error);
    EXPECT_EQ(list_tree(card()),
        (std::vector<std::string> {
            "d/", "d/keep.txt", "d/vault/", "d/vault/x.dat", "keep.txt", "vault/", "vault/empty/", "vault/v.dat" }));
}

TEST_F(ReclaimOrder, LinkToADirectoryOutsideIsDeletedItselfNeverEntered)
{
    // The oldest entry of the card is a link to a directory outside it with
    // older files still. It is a candidate like a file: the link goes, its
    // target and the target's files stay.
    E2E_REQUIRE(make_file(path("outside/o1"), 1 * MB, ago(100 * day)));
    E2E_REQUIRE(make_file(path("outside/deeper/o2"), 1 * MB, ago(100 * day)));
    E2E_REQUIRE(mount_card(12));
    E2E_REQUIRE(make_file(card("a"), 3 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(card("b"), 3 * MB, ago(20 * day)));
    E2E_REQUIRE(make_file(card("c"), 3 * MB, ago(10 * day)));
    ASSERT_EQ(symlink("../outside", card("link").c_str()), 0) << strerror(errno);
    E2E_REQUIRE(set_mtime(card("link"), ago(60 * day)));
    ASSERT_EQ(free_mb(card()), 3u);

    auto daemon = start(card(), "5");
    ASSERT_TRUE(daemon.wait_for(deleted(5, card("a")), 10));
    stop(daemon);

    EXPECT_EQ(daemon.out(), summary(card(), 5) + deleted(5, card("link")) + deleted(5, card("a")) + stopped(SIGTERM));
    EXPECT_EQ(list_tree(card()), (std::vector<std::string> { "b", "c" }));
    EXPECT_EQ(list_tree(path("outside")), (std::vector<std::string> { "deeper/", "deeper/o2", "o1" }));
}

TEST_F(ReclaimOrder, MountPointInsideTheTreeIsPassedOver)
{
    // Nothing on the inner file system frees space on the card, so its
    // oldest directory is never entered, even when the card runs out of
    // anything else to delete.
    E2E_REQUIRE(mount_card(12));
    E2E_REQUIRE(mount_tmpfs(card("inner"), 4 * MB));
    E2E_REQUIRE(make_file(card("inner/x"), 1 * MB, ago(90 * day)));
    E2E_REQUIRE(set_mtime(card("inner"), ago(80 * day)));
    E2E_REQUIRE(make_file(card("a"), 3 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(card("b"), 3 * MB, ago(20 * day)));
    E2E_REQUIRE(make_file(card("c"), 3 * MB, ago(10 * day)));
    ASSERT_EQ(free_mb(card()), 3u);

    auto daemon = start(card(), "20");
    EXPECT_EQ(daemon.wait_exit(20), exited(0));

    EXPECT_EQ(daemon.out(),
        summary(card(), 20) + deleted(20, card("a")) + deleted(20, card("b")) + deleted(20, card("c")) + nothing_left
            + search_error);
    EXPECT_EQ(list_tree(card()), (std::vector<std::string> { "inner/", "inner/x" }));
}

TEST_F(ReclaimOrder, EqualTimesGoInNameOrderThenAnEmptyCardEndsTheDaemon)
{
    // One modification time for all, created in a jumbled order: byte order
    // of the names decides (upper case before lower case). The reserve is
    // more than the card can give, so all five go, the next search finds
    // nothing, and the daemon ends with status 0 after a 3-second pause.
    E2E_REQUIRE(mount_card(20));
    const time_t same = ago(5 * day);
    for (const char* name : { "b", "Z1", "m", "a", "B" })
        E2E_REQUIRE(make_file(card(name), 3 * MB, same));
    ASSERT_EQ(free_mb(card()), 5u);

    auto daemon = start(card(), "30");
    ASSERT_TRUE(daemon.wait_for(search_error, 10));
    const auto error_seen = Clock::now();
    EXPECT_EQ(daemon.wait_exit(10), exited(0));
    EXPECT_GE(Clock::now() - error_seen, std::chrono::seconds(2));

    std::string expected = summary(card(), 30);
    for (const char* name : { "B", "Z1", "a", "b", "m" })
        expected += deleted(30, card(name));
    EXPECT_EQ(daemon.out(), expected + nothing_left + search_error);
    EXPECT_EQ(list_tree(card()), std::vector<std::string> {});
}

// ---- The cycle --------------------------------------------------------------

struct NoShortageCase {
    const char* name;
    uint64_t card_mb;
    int files; // of 3 MB each
    std::string reserve;
    int shown_reserve;
    bool page_less_deletes; // whether one page more in use makes a shortage
};

void PrintTo(const NoShortageCase& c, std::ostream* out) { *out << c.name; }

class ReclaimNoShortage : public ReclaimTest, public testing::WithParamInterface<NoShortageCase> { };

TEST_P(ReclaimNoShortage, NothingIsDeleted)
{
    const NoShortageCase& c = GetParam();
    E2E_REQUIRE(mount_card(c.card_mb));
    std::vector<std::string> names;
    for (int i = 0; i < c.files; ++i) {
        names.push_back("f" + std::to_string(i));
        E2E_REQUIRE(make_file(card(names.back()), 3 * MB, ago((40 - i) * day)));
    }
    const uint64_t free_at_start = c.card_mb - 3 * static_cast<uint64_t>(c.files);
    ASSERT_EQ(free_mb(card()), free_at_start);

    auto daemon = start(card(), c.reserve);
    const std::string shown = summary(card(), c.shown_reserve);
    ASSERT_TRUE(daemon.wait_for(shown, 10));
    E2E_REQUIRE(await_whole_pass(daemon));
    EXPECT_EQ(daemon.count(deletion_prefix), 0u);

    std::string expected = shown + reload_notice + shown + reload_notice + shown;
    std::vector<std::string> left = names;
    if (c.page_less_deletes) {
        // One page below the reserve is a shortage: the oldest file goes.
        E2E_REQUIRE(make_file(card("page"), page, ago(day)));
        ASSERT_TRUE(daemon.wait_for(deleted(c.shown_reserve, card(names.front())), 10));
        expected += deleted(c.shown_reserve, card(names.front()));
        left.erase(left.begin());
        left.push_back("page");
    }
    stop(daemon);

    EXPECT_EQ(daemon.out(), expected + stopped(SIGTERM));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(list_tree(card()), left);
}

INSTANTIATE_TEST_SUITE_P(Reclaim, ReclaimNoShortage,
    testing::Values(NoShortageCase { "free_space_equals_reserve", 20, 5, "5", 5, true },
        // A full card: only the reserve's sign decides.
        NoShortageCase { "zero_reserve", 12, 4, "0", 0, false },
        NoShortageCase { "negative_reserve", 12, 4, "4294967291", -5, false }),
    case_name<NoShortageCase>);

class ReclaimCycle : public ReclaimTest {
protected:
    // a, b and c in the top directory, a the oldest; z, the newest entry,
    // holds 8 MB that are never candidates while a file comes before z. On
    // a 20 MB card that leaves 3 MB free; with a reserve of 5, deleting a
    // is enough.
    void make_three_candidates(const std::string& top)
    {
        E2E_REQUIRE(make_file(top + "/a", 3 * MB, ago(30 * day)));
        E2E_REQUIRE(make_file(top + "/b", 3 * MB, ago(20 * day)));
        E2E_REQUIRE(make_file(top + "/c", 3 * MB, ago(10 * day)));
        E2E_REQUIRE(make_file(top + "/z/fill", 8 * MB, ago(2 * day)));
        E2E_REQUIRE(set_mtime(top + "/z", ago(day)));
    }
};

TEST_F(ReclaimCycle, PendingCandidatesAreUsedBeforeANewSearch)
{
    E2E_REQUIRE(mount_card(20));
    E2E_REQUIRE(make_three_candidates(card()));
    ASSERT_EQ(free_mb(card()), 3u);
    auto daemon = start(card(), "5");
    ASSERT_TRUE(daemon.wait_for(deleted(5, card("a")), 10));
    ASSERT_EQ(free_mb(card()), 6u);

    // Things a new search would act on: a one-page file older than b, and an
    // empty directory it would remove. Neither makes a shortage by itself.
    E2E_REQUIRE(make_file(card("n"), page, ago(25 * day)));
    E2E_REQUIRE(make_dir(card("e")));
    ASSERT_EQ(free_mb(card()), 5u);

    // Short again: b, left from the first batch, goes; n and e stay.
    E2E_REQUIRE(make_file(card("z/more"), 3 * MB));
    ASSERT_TRUE(daemon.wait_for(deleted(5, card("b")), 10));
    // Again: c, the last of the batch.
    E2E_REQUIRE(make_file(card("z/more2"), 1 * MB));
    ASSERT_TRUE(daemon.wait_for(deleted(5, card("c")), 10));
    EXPECT_TRUE(exists(card("n")));
    EXPECT_TRUE(exists(card("e")));

    // Once more: the batch is used up, so a new search runs, removes e and
    // finds n the oldest.
    E2E_REQUIRE(make_file(card("z/more3"), 3 * MB));
    ASSERT_TRUE(daemon.wait_for(deleted(5, card("n")), 10));
    stop(daemon);

    EXPECT_EQ(daemon.out(),
        summary(card(), 5) + deleted(5, card("a")) + deleted(5, card("b")) + deleted(5, card("c"))
            + "Delete empty dir e\n" + deleted(5, card("n")) + stopped(SIGTERM));
    EXPECT_EQ(list_tree(card()), (std::vector<std::string> { "z/", "z/fill", "z/more", "z/more2", "z/more3" }));
}

TEST_F(ReclaimCycle, MissingDirectoryIsReportedEveryPassAndSearchedAfreshOnReturn)
{
    // The monitored directory lives on a card that is pulled out and
    // replaced by another.
    const std::string slot = path("slot");
    const std::string dir = slot + "/card";
    E2E_REQUIRE(mount_tmpfs(slot, 20 * MB));
    E2E_REQUIRE(make_three_candidates(dir));
    auto daemon = start(dir, "5");
    ASSERT_TRUE(daemon.wait_for(deleted(5, dir + "/a"), 10));

    // b and c are pending now.
    E2E_REQUIRE(unmount(slot));
    const std::string gone = "Directory " + dir + " disappears!\n";
    ASSERT_TRUE(daemon.wait_for_count(gone, 2, 10));

    // The new card carries b and c again, and an older n. It is filled aside
    // and moved into place, so the daemon sees it whole and short of space.
    E2E_REQUIRE(mount_tmpfs(slot, 20 * MB));
    const std::string stage = slot + "/stage";
    E2E_REQUIRE(make_file(stage + "/n", 3 * MB, ago(40 * day)));
    E2E_REQUIRE(make_file(stage + "/b", 3 * MB, ago(20 * day)));
    E2E_REQUIRE(make_file(stage + "/c", 3 * MB, ago(10 * day)));
    E2E_REQUIRE(make_file(stage + "/z/fill", 8 * MB, ago(2 * day)));
    E2E_REQUIRE(set_mtime(stage + "/z", ago(day)));
    ASSERT_EQ(rename(stage.c_str(), dir.c_str()), 0) << strerror(errno);

    // Had the old batch been kept, b would go first.
    ASSERT_TRUE(daemon.wait_for(deleted(5, dir + "/n"), 10));
    stop(daemon);

    const size_t passes_gone = daemon.count(gone);
    std::string expected = summary(dir, 5) + deleted(5, dir + "/a");
    // The card may go between one pass's presence test and its free-space
    // query: that pass reports the failed query and deletes nothing.
    const std::string query_failed = "statfs " + dir + " error, errno=2\n";
    if (daemon.count(query_failed) > 0)
        expected += query_failed;
    for (size_t i = 0; i < passes_gone; ++i)
        expected += gone;
    EXPECT_EQ(daemon.out(), expected + deleted(5, dir + "/n") + stopped(SIGTERM));
    EXPECT_EQ(list_tree(dir), (std::vector<std::string> { "b", "c", "z/", "z/fill" }));
}

// ---- Signals ---------------------------------------------------------------

enum class Waiting {
    sleeping_pass,     // enough space, between passes
    missing_directory, // the pass that found the directory gone
    awaiting_directory, // at start, for the directory given with -m
    failed_batch,      // after a batch in which no removal succeeded
    ending,            // the pause before ending after a search error
};

struct SignalCase {
    const char* name;
    Waiting waiting;
    int signal_number;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class ReclaimSignals : public ReclaimTest, public testing::WithParamInterface<SignalCase> { };

TEST_P(ReclaimSignals, StopSignalEndsAWaitAtOnce)
{
    const SignalCase& c = GetParam();
    std::string dir = card(), reserve = "5", marker;
    switch (c.waiting) {
    case Waiting::sleeping_pass:
        E2E_REQUIRE(mount_card(20));
        marker = summary(dir, 5);
        break;
    case Waiting::missing_directory:
        E2E_REQUIRE(mount_card(20));
        dir = card("data");
        E2E_REQUIRE(make_dir(dir));
        marker = "Directory " + dir + " disappears!\n";
        break;
    case Waiting::awaiting_directory:
        dir = path("absent");
        marker = "***Please insert SD card or remount SD card to : " + dir + " \n";
        break;
    case Waiting::failed_batch:
        E2E_REQUIRE(mount_card(8));
        E2E_REQUIRE(make_file(card("a"), 3 * MB, ago(20 * day)));
        E2E_REQUIRE(make_file(card("b"), 3 * MB, ago(10 * day)));
        E2E_REQUIRE(remount(card(), MS_RDONLY));
        marker = "Fail to delete file " + card("a") + ", errno=30\n";
        break;
    case Waiting::ending:
        E2E_REQUIRE(mount_card(4));
        reserve = "30";
        marker = search_error;
        break;
    }

    auto daemon = start(dir, reserve);
    if (c.waiting == Waiting::missing_directory) {
        ASSERT_TRUE(daemon.wait_for(summary(dir, 5), 10));
        ASSERT_EQ(rmdir(dir.c_str()), 0) << strerror(errno);
    }
    ASSERT_TRUE(daemon.wait_for(marker, 10));
    daemon.signal(c.signal_number);
    EXPECT_EQ(daemon.wait_exit(2), exited(0));
    EXPECT_TRUE(daemon.out().ends_with(stopped(c.signal_number))) << daemon.out();
    EXPECT_EQ(daemon.count("got SIG"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Reclaim, ReclaimSignals,
    testing::Values(SignalCase { "int_while_sleeping", Waiting::sleeping_pass, SIGINT },
        SignalCase { "term_while_sleeping", Waiting::sleeping_pass, SIGTERM },
        SignalCase { "term_while_directory_missing", Waiting::missing_directory, SIGTERM },
        SignalCase { "int_while_awaiting_directory", Waiting::awaiting_directory, SIGINT },
        SignalCase { "term_after_failed_batch", Waiting::failed_batch, SIGTERM },
        SignalCase { "term_before_ending", Waiting::ending, SIGTERM }),
    case_name<SignalCase>);

class ReclaimSignalEffects : public ReclaimTest { };

TEST_F(ReclaimSignalEffects, TermStopsALongReclaimMidway)
{
    // 3000 one-page files, each alone in its directory: every deletion uses
    // up its batch, so each next one needs a new search that lists all the
    // remaining directories. Reaching the reserve takes 2744 deletions and
    // far longer than any signal takes to arrive, so the daemon must stop in
    // the middle: between deletions, or within a listing.
    constexpr int dirs = 3000;
    E2E_REQUIRE(mount_card(16));
    char name[32];
    for (int i = 0; i < dirs; ++i) {
        snprintf(name, sizeof name, "d%04d/f", i);
        E2E_REQUIRE(make_file(card(name), page));
    }
    ASSERT_EQ(free_mb(card()), 4u);

    auto daemon = start(card(), "15");
    ASSERT_TRUE(daemon.wait_for(deletion_prefix, 20));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(3), exited(0));
    EXPECT_TRUE(daemon.out().ends_with(stopped(SIGTERM))) << daemon.out().substr(daemon.out().size() > 500 ? daemon.out().size() - 500 : 0);

    size_t files_left = 0;
    for (const std::string& entry : list_tree(card()))
        files_left += entry.ends_with("/f");
    EXPECT_LT(free_mb(card()), 15u) << "the reclaim ran to its end";
    EXPECT_GT(files_left, static_cast<size_t>(dirs - 2744));
    // Every deletion it announced did happen, and no other.
    EXPECT_EQ(daemon.count(deletion_prefix), dirs - files_left);
}

TEST_F(ReclaimSignalEffects, ReloadRequestKeepsThePauseBeforeTheEnd)
{
    // Nothing deletable on the card: the daemon ends 3 seconds after the
    // search error, so that a supervisor restarting it at once does not
    // spin. A reload asked for meanwhile changes nothing of that: nothing is
    // read any more, and the end does not come sooner.
    E2E_REQUIRE(mount_card(4));
    auto daemon = start(card(), "30");
    ASSERT_TRUE(daemon.wait_for(search_error, 10));
    const auto error_seen = Clock::now();
    daemon.signal(SIGHUP);
    EXPECT_EQ(daemon.wait_exit(10), exited(0));
    EXPECT_GE(Clock::now() - error_seen, std::chrono::seconds(2));
    EXPECT_EQ(daemon.out(), summary(card(), 30) + nothing_left + search_error);
}

TEST_F(ReclaimSignalEffects, OtherSignalsAreBlocked)
{
    E2E_REQUIRE(mount_card(20));
    E2E_REQUIRE(make_file(card("a"), 3 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(card("b"), 3 * MB, ago(20 * day)));
    auto daemon = start(card(), "10");
    ASSERT_TRUE(daemon.wait_for(summary(card(), 10), 10));

    for (int number : { SIGUSR1, SIGUSR2, SIGALRM, SIGQUIT, SIGPIPE, SIGWINCH })
        daemon.signal(number);
    // Still alive and still working: a shortage made now is reclaimed.
    E2E_REQUIRE(make_file(card("late"), 6 * MB, ago(day)));
    ASSERT_TRUE(daemon.wait_for(deleted(10, card("a")), 10));
    EXPECT_TRUE(daemon.running());
    stop(daemon);

    EXPECT_EQ(daemon.out(), summary(card(), 10) + deleted(10, card("a")) + stopped(SIGTERM));
}

// ---- Removals that fail ------------------------------------------------------

class ReclaimFailedRemoval : public ReclaimCycle { };

TEST_F(ReclaimFailedRemoval, ReadOnlyCardIsReportedOnceAPassAndRetried)
{
    E2E_REQUIRE(mount_card(20));
    E2E_REQUIRE(make_three_candidates(card()));
    E2E_REQUIRE(remount(card(), MS_RDONLY));
    auto fail = [&](const char* name) { return "Fail to delete file " + card(name) + ", errno=30\n"; };

    auto daemon = start(card(), "5");
    ASSERT_TRUE(daemon.wait_for(fail("a"), 10));
    const auto first_failure = Clock::now();
    ASSERT_TRUE(daemon.wait_for_count(fail("a"), 3, 10));
    // A card that refuses one removal refuses them all: one line, then a
    // pause, and the next pass searches again from the oldest.
    EXPECT_GE(Clock::now() - first_failure, std::chrono::seconds(4));
    EXPECT_EQ(daemon.count("Fail to delete file "), daemon.count(fail("a"))) << daemon.out();
    EXPECT_EQ(daemon.count(deletion_prefix), 0u);
    EXPECT_EQ(list_tree(card()), (std::vector<std::string> { "a", "b", "c", "z/", "z/fill" }));

    // Writable again: one deletion, of the oldest, meets the reserve.
    E2E_REQUIRE(remount(card(), 0));
    ASSERT_TRUE(daemon.wait_for(deletion_prefix, 10));
    stop(daemon);

    const std::string out = daemon.out();
    EXPECT_EQ(daemon.count(deletion_prefix), 1u) << out;
    EXPECT_TRUE(out.ends_with(fail("a") + deleted(5, card("a")) + stopped(SIGTERM))) << out;
    EXPECT_EQ(out.substr(0, out.find("Fail to delete file ")), summary(card(), 5));
    EXPECT_EQ(list_tree(card()), (std::vector<std::string> { "b", "c", "z/", "z/fill" }));
}

TEST_F(ReclaimFailedRemoval, VanishedCandidateIsReportedAndTheNextFollows)
{
    E2E_REQUIRE(mount_card(20));
    E2E_REQUIRE(make_three_candidates(card()));
    auto daemon = start(card(), "5");
    ASSERT_TRUE(daemon.wait_for(deleted(5, card("a")), 10));

    // b, pending, is removed by someone else; the next shortage then needs
    // c as well.
    ASSERT_EQ(unlink(card("b").c_str()), 0) << strerror(errno);
    E2E_REQUIRE(make_file(card("z/more"), 6 * MB));
    ASSERT_TRUE(daemon.wait_for(deleted(5, card("c")), 10));
    stop(daemon);

    EXPECT_EQ(daemon.out(),
        summary(card(), 5) + deleted(5, card("a")) + deleted(5, card("b")) + deleted(5, card("c")) + stopped(SIGTERM));
    EXPECT_EQ(list_tree(card()), (std::vector<std::string> { "z/", "z/fill", "z/more" }));
}

// ---- Paths changed between two shortages -----------------------------------

enum class Swap {
    link,  // rec moved away, a link rec -> a directory outside the card
    mount, // another file system mounted on rec
};

struct SwapCase {
    const char* name;
    Swap swap;
    std::string next_deleted;           // relative to the card
    std::vector<std::string> survivors; // relative to the scratch directory
};

void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }

class ReclaimPathChange : public ReclaimTest, public testing::WithParamInterface<SwapCase> { };

TEST_P(ReclaimPathChange, PendingCandidatesBehindTheChangeAreSkipped)
{
    const SwapCase& c = GetParam();
    E2E_REQUIRE(mount_card(20));
    E2E_REQUIRE(make_file(card("rec/r1"), 3 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(card("rec/r2"), 3 * MB, ago(20 * day)));
    E2E_REQUIRE(make_file(card("rec/r3"), 3 * MB, ago(10 * day)));
    E2E_REQUIRE(set_mtime(card("rec"), ago(40 * day)));
    E2E_REQUIRE(make_file(card("z/fill"), 8 * MB, ago(day)));
    ASSERT_EQ(free_mb(card()), 3u);

    auto daemon = start(card(), "5");
    ASSERT_TRUE(daemon.wait_for(deleted(5, card("rec/r1")), 10));
    // The pass that deleted r1 holds rec open until it ends: a shortage made
    // before then is met through that descriptor, in the same pass. A reload
    // announced after the deletion comes from a later pass.
    E2E_REQUIRE(touch_config());
    ASSERT_TRUE(daemon.wait_for(reload_notice, 10));

    // r2 and r3 are pending in rec. Same-named files appear behind the new rec.
    switch (c.swap) {
    case Swap::link:
        ASSERT_EQ(rename(card("rec").c_str(), card("rec.moved").c_str()), 0) << strerror(errno);
        E2E_REQUIRE(make_file(path("outside/r2"), 1 * MB, ago(50 * day)));
        E2E_REQUIRE(make_file(path("outside/r3"), 1 * MB, ago(50 * day)));
        ASSERT_EQ(symlink("../outside", card("rec").c_str()), 0) << strerror(errno);
        E2E_REQUIRE(set_mtime(card("rec"), ago(3600)));
        E2E_REQUIRE(set_mtime(card("rec.moved"), ago(5 * day)));
        break;
    case Swap::mount:
        E2E_REQUIRE(mount_tmpfs(card("rec"), 4 * MB));
        E2E_REQUIRE(make_file(card("rec/r2"), 1 * MB, ago(50 * day)));
        E2E_REQUIRE(make_file(card("rec/r3"), 1 * MB, ago(50 * day)));
        break;
    }
    E2E_REQUIRE(make_file(card("z/more"), 3 * MB, ago(3600)));

    // Short again: the pending batch is refused as a whole, said once, and
    // a new search finds the next file on the card itself.
    ASSERT_TRUE(daemon.wait_for(deleted(5, card(c.next_deleted)), 10));
    stop(daemon);

    EXPECT_EQ(daemon.out(),
        summary(card(), 5) + deleted(5, card("rec/r1")) + reload_notice + summary(card(), 5) + "Skip file "
            + card("rec/r2") + ", its path changed\n" + deleted(5, card(c.next_deleted)) + stopped(SIGTERM));
    for (const std::string& relative : c.survivors)
        EXPECT_TRUE(exists(path(relative))) << relative;
}

INSTANTIATE_TEST_SUITE_P(Reclaim, ReclaimPathChange,
    testing::Values(
        // The new search goes into rec.moved, which holds the real r2 and r3.
        SwapCase { "directory_swapped_for_link", Swap::link, "rec.moved/r2",
            { "outside/r2", "outside/r3", "card/rec", "card/rec.moved/r3" } },
        // rec is passed over now, so the new search goes into z.
        SwapCase { "file_system_mounted_on_directory", Swap::mount, "z/fill",
            { "card/rec/r2", "card/rec/r3", "card/z/more" } }),
    case_name<SwapCase>);

} // namespace
