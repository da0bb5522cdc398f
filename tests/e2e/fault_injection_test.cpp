// End-to-end tests that make single system calls of the running daemon fail,
// with strace attached once it has printed its summary: the free-space
// query, the directory listing, the opening of directories, status reads,
// the removal, the configuration's reading and the watch's read. Each test
// asserts what must hold afterwards: the daemon goes on (or ends with its
// specified status after its specified message), deletes nothing it would
// not have deleted, and never reports a removal that did not happen.
//
// The card is a 20 MB tmpfs holding four 3 MB clips, a1 the oldest: 8 MB
// free, reserve 5 MB, so nothing is short at start. Once strace is attached
// the test writes a young 6 MB file: 2 MB free, and exactly one clip must go
// to meet the reserve again. Injections are narrowed to one path with -P and
// every test checks that strace did tamper with the call it meant, so a
// daemon that stops making that call fails here loudly rather than passing
// for the wrong reason.

#include "faults.h"
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr time_t day = 86400;
constexpr int reserve = 5;

std::vector<std::string> inject(
    const std::string& calls, const std::string& how, const std::vector<std::string>& paths)
{
    std::vector<std::string> options = { "-e", "trace=" + calls, "-e", "inject=" + calls + ":" + how };
    for (const std::string& where : paths)
        options.insert(options.end(), { "-P", where });
    return options;
}

class InjectTest : public E2eTest {
protected:
    std::string card() const { return path("card"); }
    std::string dcim() const { return card() + "/DCIM"; }
    std::string clip(const std::string& name) const { return dcim() + "/" + name; }
    std::string conf() const { return path("roomwarden.conf"); }

    void SetUp() override
    {
        E2eTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        overlay_etc();
    }

    void make_card()
    {
        ASSERT_NO_FATAL_FAILURE(mount_tmpfs(card(), 20 * MB));
        for (int i = 1; i <= 4; ++i)
            ASSERT_NO_FATAL_FAILURE(
                make_file(clip("a" + std::to_string(i)), 3 * MB, ago((50 - 10 * i) * day)));
        ASSERT_EQ(free_mb(card()), 8u);
    }

    Daemon start() { return Daemon({ "-m", dcim(), "-r", std::to_string(reserve), "-c", conf() }); }

    // 2 MB free afterwards (with `extra` bytes more on the card than the
    // four clips): one 3 MB clip must go.
    void make_shortage(uint64_t extra = 0) { make_file(clip("young"), 6 * MB - extra, ago(60)); }

    // Every file the daemon said it deleted is gone.
    void expect_truthful(const Daemon& daemon)
    {
        for (const std::string& deleted : reported_deletions(daemon.out()))
            EXPECT_FALSE(exists(deleted)) << "reported as deleted, still there: " << deleted;
    }
};

// ---- The free-space query ----------------------------------------------------

struct StatfsCase {
    const char* name;
    std::string when;
    size_t failures; // seen before the tracer detaches
};

void PrintTo(const StatfsCase& c, std::ostream* out)
{
    *out << c.name;
}

class InjectStatfs : public InjectTest, public testing::WithParamInterface<StatfsCase> { };

TEST_P(InjectStatfs, FailedMeasurementDeletesNothingThatPassAndIsTriedAgainAfterAPause)
{
    const StatfsCase& c = GetParam();
    E2E_REQUIRE(make_card());
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    const std::string error = "statfs " + dcim() + " error, errno=5\n";
    {
        // statfs64: the same call from a daemon built for a 32-bit processor.
        Tracer tracer(daemon.pid(), inject("statfs,statfs64", "error=EIO:when=" + c.when, { dcim() }));
        ASSERT_TRUE(tracer.attached());
        E2E_REQUIRE(make_shortage());
        ASSERT_TRUE(daemon.wait_for(error, 10));
        auto first = Clock::now();
        ASSERT_TRUE(daemon.wait_for_count(error, c.failures, 10 * static_cast<double>(c.failures)));
        // One line a pass, never a spin: n failures take n - 1 pauses.
        EXPECT_GE(seconds_since(first), 2.5 * static_cast<double>(c.failures - 1));
        EXPECT_EQ(reported_deletions(daemon.out()), std::vector<std::string> {}) << daemon.out();
        EXPECT_TRUE(exists(clip("a1")));
        EXPECT_TRUE(tracer.wait_injected(c.failures, 5));
        EXPECT_EQ(tracer.injected(), c.failures) << tracer.trace();
    }
    // Measured again, the shortage is found and met with the oldest clip.
    ASSERT_TRUE(daemon.wait_for(deletion_line(reserve, clip("a1")), 10));
    EXPECT_EQ(reported_deletions(daemon.out()), std::vector<std::string> { clip("a1") });
    EXPECT_EQ(list_tree(dcim()), (std::vector<std::string> { "a2", "a3", "a4", "young" }));
    EXPECT_TRUE(daemon.running());
}

INSTANTIATE_TEST_SUITE_P(Faults, InjectStatfs,
    testing::Values(StatfsCase { "once", "1", 1 }, StatfsCase { "every_pass", "1+", 3 }),
    case_name<StatfsCase>);

// ---- Listing and opening directories, reading statuses -----------------------

TEST_F(InjectTest, FailedListingOfTheMonitoredDirectoryIsASearchErrorThatDeletesNothing)
{
    E2E_REQUIRE(make_card());
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    Tracer tracer(daemon.pid(), inject("getdents64", "error=EIO:when=1", { dcim() }));
    ASSERT_TRUE(tracer.attached());
    E2E_REQUIRE(make_shortage());
    // The daemon pauses before it ends: time to let go of it, so that it
    // ends untraced (the leak check of a sanitized build cannot run traced).
    ASSERT_TRUE(tracer.wait_injected(1, 10));
    tracer.detach();

    EXPECT_EQ(daemon.wait_exit(15), exited(0));
    EXPECT_TRUE(daemon.out().ends_with("Scan directory '" + dcim() + "' error\n" + search_error_line))
        << daemon.out();
    EXPECT_EQ(reported_deletions(daemon.out()), std::vector<std::string> {});
    EXPECT_EQ(list_tree(dcim()), (std::vector<std::string> { "a1", "a2", "a3", "a4", "young" }));
}

TEST_F(InjectTest, FailedOpeningOfTheMonitoredDirectoryIsASearchErrorThatDeletesNothing)
{
    E2E_REQUIRE(make_card());
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    Tracer tracer(daemon.pid(), inject("open,openat,openat2", "error=EIO:when=1", { dcim() }));
    ASSERT_TRUE(tracer.attached());
    E2E_REQUIRE(make_shortage());
    ASSERT_TRUE(tracer.wait_injected(1, 10));
    tracer.detach();

    EXPECT_EQ(daemon.wait_exit(15), exited(0));
    EXPECT_TRUE(daemon.out().ends_with(dcim() + " does not exist\n" + search_error_line)) << daemon.out();
    EXPECT_EQ(list_tree(dcim()), (std::vector<std::string> { "a1", "a2", "a3", "a4", "young" }));
}

TEST_F(InjectTest, SubdirectoryWhoseListingFailsIsNeitherReportedEmptyNorRemoved)
{
    // sub holds a file; reading it fails (a bad sector in its directory).
    // It must not be taken for an empty directory: no "Delete empty dir"
    // line, and it stays with what it holds.
    E2E_REQUIRE(make_card());
    E2E_REQUIRE(make_file(clip("sub/s"), 4096, ago(5 * day)));
    E2E_REQUIRE(set_mtime(clip("sub"), ago(5 * day)));
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    Tracer tracer(daemon.pid(), inject("getdents64", "error=EIO:when=1+", { clip("sub") }));
    ASSERT_TRUE(tracer.attached());
    E2E_REQUIRE(make_shortage(4096));

    ASSERT_TRUE(daemon.wait_for(deletion_line(reserve, clip("a1")), 10));
    EXPECT_TRUE(tracer.wait_injected(1, 5));
    EXPECT_EQ(daemon.count("Delete empty dir"), 0u) << daemon.out();
    EXPECT_TRUE(exists(clip("sub/s")));
    EXPECT_EQ(reported_deletions(daemon.out()), std::vector<std::string> { clip("a1") });
    EXPECT_TRUE(daemon.running());
}

TEST_F(InjectTest, OldestDirectoryThatCannotBeOpenedIsPassedOverAndKeptWhole)
{
    // old is the oldest entry and holds the oldest clip; opening it fails
    // every time, so the search cannot look into it: it is passed over, its
    // content stays, and the oldest clip outside it goes.
    E2E_REQUIRE(mount_tmpfs(card(), 20 * MB));
    for (int i = 1; i <= 3; ++i)
        E2E_REQUIRE(make_file(clip("a" + std::to_string(i)), 3 * MB, ago((50 - 10 * i) * day)));
    E2E_REQUIRE(make_file(clip("old/o1"), 3 * MB, ago(90 * day)));
    E2E_REQUIRE(set_mtime(clip("old"), ago(80 * day)));
    ASSERT_EQ(free_mb(card()), 8u);
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    Tracer tracer(daemon.pid(), inject("open,openat", "error=EIO:when=1+", { "old" }));
    ASSERT_TRUE(tracer.attached());
    E2E_REQUIRE(make_shortage());

    ASSERT_TRUE(daemon.wait_for(deletion_line(reserve, clip("a1")), 10));
    EXPECT_TRUE(tracer.wait_injected(1, 5));
    EXPECT_EQ(reported_deletions(daemon.out()), std::vector<std::string> { clip("a1") });
    EXPECT_EQ(daemon.count("Fail to chdir"), 0u) << daemon.out();
    EXPECT_TRUE(exists(clip("old/o1")));
    EXPECT_TRUE(daemon.running());
}

TEST_F(InjectTest, FileWhoseStatusCannotBeReadIsNeverDeleted)
{
    // Nothing is known of a1, not even its age: it is left alone, and the
    // oldest clip that can be judged goes instead.
    E2E_REQUIRE(make_card());
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    Tracer tracer(daemon.pid(), inject("%%stat", "error=EIO", { "a1", clip("a1") }));
    ASSERT_TRUE(tracer.attached());
    E2E_REQUIRE(make_shortage());

    ASSERT_TRUE(daemon.wait_for(deletion_line(reserve, clip("a2")), 10));
    EXPECT_TRUE(tracer.wait_injected(1, 5));
    EXPECT_EQ(reported_deletions(daemon.out()), std::vector<std::string> { clip("a2") });
    EXPECT_TRUE(exists(clip("a1")));
    EXPECT_EQ(daemon.out().find("/a1"), std::string::npos) << daemon.out();
    EXPECT_TRUE(daemon.running());
}

// ---- The removal ---------------------------------------------------------------

struct UnlinkCase {
    const char* name;
    std::string error; // as strace names it
    int number;
    bool whole_card; // the file system refuses, not this one file
};

void PrintTo(const UnlinkCase& c, std::ostream* out)
{
    *out << c.name;
}

class InjectUnlink : public InjectTest, public testing::WithParamInterface<UnlinkCase> { };

TEST_P(InjectUnlink, FailedRemovalIsReportedAsSuchAndPacedByItsCause)
{
    // An error of the file system (a card gone read-only or failing) ends
    // the batch: a1 stays until a pause later, and then goes; a2, younger,
    // is never deleted in its place. An error of that one file passes on to
    // the next candidate at once, and a1 stays.
    const UnlinkCase& c = GetParam();
    E2E_REQUIRE(make_card());
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    Tracer tracer(daemon.pid(),
        inject(
            "unlink,unlinkat", "error=" + c.error + (c.whole_card ? ":when=1" : ""), { "a1", clip("a1") }));
    ASSERT_TRUE(tracer.attached());
    E2E_REQUIRE(make_shortage());

    ASSERT_TRUE(daemon.wait_for(failure_line(clip("a1"), c.number), 10));
    auto failed = Clock::now();
    EXPECT_TRUE(exists(clip("a1")));
    const std::string next = c.whole_card ? clip("a1") : clip("a2");
    ASSERT_TRUE(daemon.wait_for(deletion_line(reserve, next), 10));
    if (c.whole_card) {
        EXPECT_GE(seconds_since(failed), 2.5)
            << "the card refused a removal, yet the next came without a pause";
    }

    EXPECT_EQ(reported_deletions(daemon.out()), std::vector<std::string> { next }) << daemon.out();
    EXPECT_EQ(daemon.count("Fail to delete file"), 1u) << daemon.out();
    EXPECT_EQ(exists(clip("a1")), !c.whole_card);
    EXPECT_TRUE(exists(clip("a2")) || !c.whole_card);
    expect_truthful(daemon);
    EXPECT_TRUE(daemon.running());
}

INSTANTIATE_TEST_SUITE_P(Faults, InjectUnlink,
    testing::Values(UnlinkCase { "EIO", "EIO", EIO, true }, UnlinkCase { "EROFS", "EROFS", EROFS, true },
        UnlinkCase { "ENOTCONN", "ENOTCONN", ENOTCONN, true },
        UnlinkCase { "EUCLEAN", "EUCLEAN", EUCLEAN, true }, UnlinkCase { "EPERM", "EPERM", EPERM, false },
        UnlinkCase { "EACCES", "EACCES", EACCES, false }, UnlinkCase { "EBUSY", "EBUSY", EBUSY, false }),
    case_name<UnlinkCase>);

// A policy that refuses the daemon every removal on the card, one file at a
// time (EACCES from a security module, or a card of files made immutable):
// each failure concerns its file only, but they come for every file of a
// batch, and a camera's folder holds thousands. The daemon must report them
// without flooding its log: fewer than a thousand lines a second, over three
// passes' time. Nothing is deleted, and it keeps running.
TEST_F(InjectTest, RemovalsRefusedFileByFileAcrossALargeFolderDoNotFloodTheLog)
{
    constexpr int files = 6000;
    E2E_REQUIRE(make_card());
    for (int i = 0; i < files; ++i) {
        char name[16];
        snprintf(name, sizeof name, "f%05d", i);
        E2E_REQUIRE(make_file(clip(name), 0, ago(60 * day) + i));
    }
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    Tracer tracer(daemon.pid(), inject("unlink,unlinkat", "error=EACCES", { dcim() }));
    ASSERT_TRUE(tracer.attached());
    E2E_REQUIRE(make_shortage());

    ASSERT_TRUE(daemon.wait_for(failure_line(clip("f00000"), EACCES), 10));
    const auto first = Clock::now();
    // A rate over a stretch of time: the stretch is the condition.
    ASSERT_TRUE(wait_until([&] { return seconds_since(first) >= 7.0 || !daemon.running(); }, 10));
    const double elapsed = seconds_since(first);
    const size_t lines = daemon.count("Fail to delete file");
    EXPECT_LT(static_cast<double>(lines) / elapsed, 1000.0)
        << lines << " failure lines in " << elapsed << " s";
    EXPECT_EQ(reported_deletions(daemon.out()), std::vector<std::string> {});
    EXPECT_TRUE(daemon.running());
}

TEST_F(InjectTest, FailedOpeningOfThePendingCandidatesDirectoryIsAFailedRemoval)
{
    // The batch is r1 and r2 in rec; deleting r1 meets the reserve and r2
    // stays pending. At the next shortage, resolving rec afresh for r2's
    // removal fails with EIO once (openat2, or openat one component at a
    // time where openat2 is missing, as under qemu-user): a removal that
    // failed, reported as such, and the card's error pauses the reclaim.
    E2E_REQUIRE(mount_tmpfs(card(), 20 * MB));
    E2E_REQUIRE(make_file(clip("rec/r1"), 3 * MB, ago(70 * day)));
    E2E_REQUIRE(make_file(clip("rec/r2"), 3 * MB, ago(60 * day)));
    E2E_REQUIRE(set_mtime(clip("rec"), ago(50 * day)));
    E2E_REQUIRE(make_file(clip("a1"), 3 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(clip("a2"), 3 * MB, ago(20 * day)));
    ASSERT_EQ(free_mb(card()), 8u);
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    E2E_REQUIRE(make_shortage());
    ASSERT_TRUE(daemon.wait_for(deletion_line(reserve, clip("rec/r1")), 10));

    // No search comes before r2's removal, so the next resolution of rec is
    // the removal's. Whichever call it uses fails once; a later search that
    // opens rec may meet a failure of the other call, which only hides rec
    // from that search.
    Tracer tracer(daemon.pid(), inject("openat,openat2", "error=EIO:when=1", { "rec" }));
    ASSERT_TRUE(tracer.attached());
    E2E_REQUIRE(make_file(clip("younger"), 3 * MB, ago(30)));
    ASSERT_TRUE(daemon.wait_for(failure_line(clip("rec/r2"), EIO), 10));
    auto failed = Clock::now();
    EXPECT_TRUE(tracer.wait_injected(1, 5));
    EXPECT_TRUE(exists(clip("rec/r2")));
    // After the pause a new search starts: deleting r1 made rec the newest
    // entry, so a1 goes, and r2 stays.
    ASSERT_TRUE(daemon.wait_for(deletion_line(reserve, clip("a1")), 10));
    EXPECT_GE(seconds_since(failed), 2.5) << "the card failed a removal, yet the next came without a pause";
    EXPECT_EQ(reported_deletions(daemon.out()), (std::vector<std::string> { clip("rec/r1"), clip("a1") }))
        << daemon.out();
    EXPECT_TRUE(exists(clip("rec/r2")));
    expect_truthful(daemon);
}

TEST_F(InjectTest, EmptyDirectoryWhoseRemovalFailedIsTriedAgainAtTheNextSearch)
{
    // p, the oldest, holds only an ignored marker and an empty directory e:
    // listing p removes e, and then p is passed over. That removal fails
    // once (as when a recorder has just written into e). A fresh listing of
    // p would find e empty again at the next search and remove it; so must
    // the daemon, although p itself has not changed since its listing.
    E2E_REQUIRE(mount_tmpfs(card(), 20 * MB));
    E2E_REQUIRE(make_file(clip("p/keep"), 4096, ago(70 * day)));
    E2E_REQUIRE(make_dir(clip("p/e"), ago(70 * day)));
    E2E_REQUIRE(set_mtime(clip("p"), ago(70 * day)));
    E2E_REQUIRE(make_file(clip("a1"), 3 * MB, ago(50 * day)));
    E2E_REQUIRE(make_file(clip("q/b1"), 3 * MB, ago(40 * day)));
    E2E_REQUIRE(set_mtime(clip("q"), ago(40 * day)));
    E2E_REQUIRE(make_file(clip("a3"), 3 * MB, ago(30 * day)));
    // Listings are trusted from one search to the next only once their
    // directories have been left alone for two seconds.
    struct stat status;
    ASSERT_EQ(stat(dcim().c_str(), &status), 0);
    const time_t settled = status.st_ctim.tv_sec + 3;
    auto daemon = Daemon({ "-m", dcim(), "-r", std::to_string(reserve), "-c", conf(), "-i", "keep" });
    ASSERT_TRUE(daemon.wait_for("Reserved space:       5 MB\n", 10));
    Tracer tracer(daemon.pid(), inject("unlinkat", "error=ENOTEMPTY:when=1", { "e", clip("p/e") }));
    ASSERT_TRUE(tracer.attached());
    ASSERT_TRUE(wait_until([settled] { return time(nullptr) >= settled; }, 10));
    // Off the monitored directory, so that none of its listings changes:
    // a1 and then b1 must go, two searches.
    E2E_REQUIRE(make_file(card() + "/filler", free_mb(card()) * MB - 1 * MB, ago(60)));
    ASSERT_TRUE(daemon.wait_for(deletion_line(reserve, clip("q/b1")), 15));
    EXPECT_TRUE(tracer.wait_injected(1, 5));
    EXPECT_EQ(reported_deletions(daemon.out()), (std::vector<std::string> { clip("a1"), clip("q/b1") }))
        << daemon.out();
    EXPECT_EQ(daemon.count("Delete empty dir e\n"), 2u) << daemon.out();
    EXPECT_FALSE(exists(clip("p/e")));
    EXPECT_TRUE(exists(clip("p/keep")));
    expect_truthful(daemon);
}

TEST_F(InjectTest, MonitoredDirectoryRenamedAwayMidPassIsLeftAtTheNextSearch)
{
    // Two deletions meet the shortage. While the first (a1) is under way,
    // the monitored directory is renamed away (kept aside by its user) and
    // another takes its place. The removal under way may complete; the next
    // search must be in the directory now at the monitored path (n1), not in
    // the one renamed away (q/b1), although the pass still holds that one.
    E2E_REQUIRE(mount_tmpfs(card(), 20 * MB));
    E2E_REQUIRE(make_file(clip("a1"), 3 * MB, ago(50 * day)));
    E2E_REQUIRE(make_file(clip("q/b1"), 3 * MB, ago(40 * day)));
    E2E_REQUIRE(set_mtime(clip("q"), ago(40 * day)));
    E2E_REQUIRE(make_file(clip("a3"), 3 * MB, ago(30 * day)));
    const std::string kept = card() + "/DCIM.kept", staged = card() + "/staged";
    E2E_REQUIRE(make_file(staged + "/n1", 3 * MB, ago(45 * day)));
    auto daemon = Daemon({ "-m", dcim(), "-r", std::to_string(reserve), "-c", conf() });
    ASSERT_TRUE(daemon.wait_for("Reserved space:       5 MB\n", 10));
    Tracer tracer(daemon.pid(), inject("unlinkat", "delay_enter=3000000:when=1", { "a1", clip("a1") }));
    ASSERT_TRUE(tracer.attached());
    // 1 MB free: a1 gives 4, the next deletion 7.
    E2E_REQUIRE(make_file(card() + "/filler", free_mb(card()) * MB - 1 * MB, ago(60)));
    ASSERT_TRUE(wait_until([&] { return tracer.calls("unlinkat") >= 1; }, 10)) << tracer.trace();
    ASSERT_EQ(rename(dcim().c_str(), kept.c_str()), 0) << strerror(errno);
    ASSERT_EQ(rename(staged.c_str(), dcim().c_str()), 0) << strerror(errno);

    ASSERT_TRUE(wait_until([&] { return !exists(clip("n1")) || !exists(kept + "/q/b1"); }, 15)) << daemon.out();
    EXPECT_TRUE(exists(kept + "/q/b1")) << daemon.out();
    EXPECT_FALSE(exists(clip("n1"))) << daemon.out();
    EXPECT_FALSE(exists(kept + "/a1"));
    EXPECT_TRUE(exists(kept + "/a3"));
}

// ---- The configuration's reading and the watch -------------------------------

struct ReloadCase {
    const char* name;
    std::string calls;
    std::vector<std::string> failure_lines; // any one of them, with "%s" for the file
};

void PrintTo(const ReloadCase& c, std::ostream* out)
{
    *out << c.name;
}

class InjectReload : public InjectTest, public testing::WithParamInterface<ReloadCase> { };

TEST_P(InjectReload, FailedReadingOfTheConfigurationIsRetriedAfterAPause)
{
    const ReloadCase& c = GetParam();
    E2E_REQUIRE(make_card());
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    Tracer tracer(daemon.pid(), inject(c.calls, "error=EIO:when=1", { conf() }));
    ASSERT_TRUE(tracer.attached());
    E2E_REQUIRE(write_text(conf(), "monitor:" + dcim() + "\nreserve:6"));

    ASSERT_TRUE(daemon.wait_for(reload_line, 10));
    ASSERT_TRUE(tracer.wait_injected(1, 10));
    std::vector<std::string> failures;
    for (const std::string& form : c.failure_lines) {
        std::string line = form;
        if (size_t at = line.find("%s"); at != std::string::npos)
            line.replace(at, 2, conf());
        failures.push_back(line);
    }
    auto failed_at = Clock::now();
    ASSERT_TRUE(wait_until(
        [&] {
            for (const std::string& line : failures)
                if (daemon.count(line) > 0)
                    return true;
            return false;
        },
        10))
        << daemon.out();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), 6), 10));
    EXPECT_GE(seconds_since(failed_at), 2.0) << "retried without a pause";
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(read_text(conf()), "monitor:" + dcim() + "\nreserve:6");
}

INSTANTIATE_TEST_SUITE_P(Faults, InjectReload,
    testing::Values(ReloadCase { "open", "open,openat", { "fopen %s file fail\n" } },
        ReloadCase { "read", "read",
            { "Monitored dir string is empty or does not exist\n", "fopen %s file fail\n" } }),
    case_name<ReloadCase>);

TEST_F(InjectTest, FailedReadOfTheWatchEndsTheDaemonWithItsError)
{
    // The daemon ends at once, still traced.
    without_leak_check();
    E2E_REQUIRE(make_card());
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    Tracer tracer(daemon.pid(), inject("read", "error=EIO:when=1", { "anon_inode:inotify" }));
    ASSERT_TRUE(tracer.attached());
    E2E_REQUIRE(make_shortage());

    EXPECT_EQ(daemon.wait_exit(10), exited(255));
    EXPECT_TRUE(tracer.wait_injected(1, 5));
    EXPECT_EQ(tracer.injected(), 1u) << tracer.trace();
    EXPECT_EQ(daemon.err(), "read: Input/output error\n");
    EXPECT_EQ(reported_deletions(daemon.out()), std::vector<std::string> {});
    EXPECT_TRUE(exists(clip("a1")));
}

TEST_F(InjectTest, EmptyReadOfTheWatchIsReportedAndTheDaemonGoesOn)
{
    // The message has no line end, so it reaches the pipe with the next line.
    E2E_REQUIRE(make_card());
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    {
        Tracer tracer(daemon.pid(), inject("read", "retval=0:when=1", { "anon_inode:inotify" }));
        ASSERT_TRUE(tracer.attached());
        ASSERT_TRUE(tracer.wait_injected(1, 10));
    }
    E2E_REQUIRE(make_shortage());
    ASSERT_TRUE(daemon.wait_for(deletion_line(reserve, clip("a1")), 10));
    EXPECT_EQ(daemon.out(),
        summary_text(dcim(), reserve) + "read() from inotify fd returned 0"
            + deletion_line(reserve, clip("a1")));
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.err(), "");
}

} // namespace
