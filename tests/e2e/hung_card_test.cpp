// End-to-end tests on a failing or hung card: the card is faultfs, a FUSE
// file system passing a 20 MB tmpfs through, told to fail or block chosen
// operations of the daemon (its rules name the daemon's process id, so the
// test's own file operations pass). The daemon must report a failing card
// and back off (a bounded number of lines a pass, never a spin), and a stop
// signal must end it within a second whenever the call it is blocked in can
// be interrupted. A call that cannot (faultfs ignoring the kernel's
// interrupt, as a dead card in the kernel does) holds the daemon until the
// card answers, and not a moment longer.

#include "faults.h"
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

// The free-space measurements strace has seen: statfs, or statfs64 from a
// daemon built for a 32-bit processor.
size_t measurements(const Tracer& tracer)
{
    return tracer.calls("statfs") + tracer.calls("statfs64");
}

constexpr time_t day = 86400;
constexpr int reserve = 5;
constexpr int small_files = 30;

std::string with(std::string text, const std::string& marker, const std::string& value)
{
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
    return text;
}

// Whether `some` appear in `all` in the same order.
bool in_order(const std::vector<std::string>& some, const std::vector<std::string>& all)
{
    auto at = all.begin();
    for (const std::string& one : some) {
        at = std::find(at, all.end(), one);
        if (at == all.end())
            return false;
        ++at;
    }
    return true;
}

// Whether `some` is the rest of a batch taken up again, in `all`'s order,
// and then, once that batch is used up, a new search's deletions: in that
// order too, from the oldest file left.
bool batch_then_search(const std::vector<std::string>& some, const std::vector<std::string>& all)
{
    auto place = [&](const std::string& one) { return std::find(all.begin(), all.end(), one) - all.begin(); };
    size_t split = std::min<size_t>(1, some.size());
    while (split < some.size() && place(some[split]) > place(some[split - 1]))
        ++split;
    const std::vector<std::string> batch(some.begin(), some.begin() + static_cast<ptrdiff_t>(split));
    const std::vector<std::string> search(some.begin() + static_cast<ptrdiff_t>(split), some.end());
    if (!in_order(batch, all) || !in_order(search, all))
        return false;
    if (search.empty())
        return true;
    auto oldest_left = std::find_if(all.begin(), all.end(),
        [&](const std::string& one) { return std::find(batch.begin(), batch.end(), one) == batch.end(); });
    return oldest_left != all.end() && *oldest_left == search.front();
}

class CardFaultTest : public E2eTest {
protected:
    std::string backing() const { return path("backing"); }
    std::string card() const { return path("card"); }
    std::string dcim() const { return card() + "/DCIM"; }
    std::string clip(const std::string& name) const { return dcim() + "/" + name; }
    std::string stored(const std::string& name) const { return backing() + "/DCIM/" + name; }
    std::string conf() const { return path("roomwarden.conf"); }

    void SetUp() override
    {
        E2eTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        overlay_etc();
    }

    // Four 3 MB clips, a1 the oldest, then `small_files` young 4 kB files,
    // on the backing tmpfs: 8 MB free, less the small files. One batch holds
    // them all, since DCIM has no subdirectory.
    void make_card(FaultFs& fs)
    {
        ASSERT_NO_FATAL_FAILURE(mount_tmpfs(backing(), 20 * MB));
        for (int i = 1; i <= 4; ++i)
            ASSERT_NO_FATAL_FAILURE(
                make_file(stored("a" + std::to_string(i)), 3 * MB, ago((50 - 10 * i) * day)));
        for (int i = 0; i < small_files; ++i)
            ASSERT_NO_FATAL_FAILURE(
                make_file(stored("b" + std::to_string(10 + i)), 4096, ago((9 - i % 9) * day)));
        ASSERT_NO_FATAL_FAILURE(fs.mount(backing(), card(), path("faultfs")));
    }

    // The card's files as the daemon orders them, by age then name, with
    // the paths it prints.
    std::vector<std::string> oldest_first() const
    {
        std::vector<std::pair<time_t, std::string>> files;
        for (const std::string& name : list_tree(backing() + "/DCIM")) {
            struct stat status;
            if (lstat(stored(name).c_str(), &status) == 0)
                files.emplace_back(status.st_mtime, name);
        }
        std::sort(files.begin(), files.end());
        std::vector<std::string> paths;
        for (const auto& file : files)
            paths.push_back(clip(file.second));
        return paths;
    }

    // Makes the daemon's next pass reload its configuration (outside the
    // card) and waits until it has: everything it printed before is out.
    testing::AssertionResult await_reload(Daemon& daemon)
    {
        size_t seen = daemon.count(reload_line);
        int fd = open(conf().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        bool appended = fd >= 0 && write(fd, "\n", 1) == 1;
        if (fd >= 0)
            close(fd);
        if (!appended)
            return testing::AssertionFailure() << "append to " << conf();
        return daemon.wait_for_count(reload_line, seen + 1, 10);
    }

    Daemon start(const std::string& config = "")
    {
        return Daemon(
            { "-m", dcim(), "-r", std::to_string(reserve), "-c", config.empty() ? conf() : config });
    }

    // 2 MB free afterwards (one 3 MB clip must go), written beside the card
    // so that no rule sees it.
    void make_shortage() { make_file(stored("young"), 6 * MB - small_files * 4096, ago(60)); }
};

// ---- A failing card ------------------------------------------------------------

struct FailingCase {
    const char* name;
    std::string rule; // PID for the daemon's process id
    std::string line; // the first line of the first pass; DCIM and A1 for the paths
    std::string kind; // what all lines of its kind begin with
    size_t most_a_pass; // lines of the kind printed in a pass (at most, and in every full pass)
    bool batch_goes_on; // failures of single files: the batch is worked through
    bool needs_shortage; // the line comes only with a shortage (not every pass)
};

void PrintTo(const FailingCase& c, std::ostream* out)
{
    *out << c.name;
}

class FailingCard : public CardFaultTest, public testing::WithParamInterface<FailingCase> { };

TEST_P(FailingCard, ReportsAndBacksOffThenRecoversOnceTheCardAnswers)
{
    const FailingCase& c = GetParam();
    FaultFs fs;
    E2E_REQUIRE(make_card(fs));
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    E2E_REQUIRE(fs.set_rules(with(c.rule, "PID", std::to_string(daemon.pid())) + "\n"));
    const std::string line = with(with(c.line, "DCIM", dcim()), "A1", clip("a1"));
    // A pass under way may have tested the directory before the rules and
    // then meet the shortage: a failing lookup then fails its search, which
    // ends the daemon. Where the line comes at every pass, the shortage
    // waits for it.
    if (!c.needs_shortage) {
        ASSERT_TRUE(daemon.wait_for(line, 10));
    }
    E2E_REQUIRE(make_shortage());
    const std::vector<std::string> order = oldest_first();

    // Three passes' worth: a pass's lines come at once, passes are paced,
    // and nothing is deleted meanwhile.
    ASSERT_TRUE(daemon.wait_for(line, 10));
    auto first = Clock::now();
    ASSERT_TRUE(daemon.wait_for_count(c.kind, 2 * c.most_a_pass + 1, 15)) << daemon.out();
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - first).count(), 5.0) << "passes without a pause";
    EXPECT_LE(daemon.count(c.kind), 3 * c.most_a_pass) << daemon.out();
    EXPECT_EQ(reported_deletions(daemon.out()), std::vector<std::string> {}) << daemon.out();
    EXPECT_TRUE(exists(stored("a1")));
    EXPECT_TRUE(daemon.running());

    // Once the card answers again, one clip meets the reserve: the oldest,
    // unless the batch was being worked through one refusing file after
    // another, which it then goes on with where the refusals left it (how far
    // they got depends on the machine's speed), before a new search.
    E2E_REQUIRE(fs.set_rules(""));
    ASSERT_TRUE(wait_until([&] { return free_mb(backing()) >= reserve; }, 10)) << daemon.out();
    ASSERT_TRUE(await_reload(daemon)); // the reclaim's lines are all out by then
    const std::vector<std::string> deleted = reported_deletions(daemon.out());
    if (c.batch_goes_on) {
        EXPECT_TRUE(batch_then_search(deleted, order)) << daemon.out();
    } else {
        EXPECT_EQ(deleted, std::vector<std::string> { clip("a1") }) << daemon.out();
    }
    for (const std::string& file : deleted)
        EXPECT_FALSE(exists(file)) << "reported as deleted, still there: " << file;
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingCard,
    testing::Values(FailingCase { "statfs_EIO", "statfs error 5 pid=PID", "statfs DCIM error, errno=5\n",
                        "statfs ", 1, false, false },
        FailingCase { "lookup_EIO", "getattr error 5 path=/DCIM pid=PID", "Directory DCIM disappears!\n",
            "Directory ", 1, false, false },
        // The card refuses every removal: one line, and the batch waits.
        FailingCase { "unlink_EIO", "unlink error 5 pid=PID", "Fail to delete file A1, errno=5\n",
            "Fail to delete", 1, false, true },
        FailingCase { "unlink_EROFS", "unlink error 30 pid=PID", "Fail to delete file A1, errno=30\n",
            "Fail to delete", 1, false, true },
        // Each file refuses on its own: one line a candidate, ten a pass, the
        // next pass going on where the last one stopped.
        FailingCase { "unlink_EPERM", "unlink error 1 pid=PID", "Fail to delete file A1, errno=1\n",
            "Fail to delete", 10, true, true }),
    case_name<FailingCase>);

// More files refusing their removal one by one than a pass reports, at the
// oldest place of the card, and a clip after them that can go: a pass ends
// after ten refusals in a row, and the next goes on with the candidates
// after them, so the clip goes a pass later. Also on a kernel before 5.8
// (no mount ID), where nothing tells this FUSE card from another put in its
// slot during the pause: going on must not mean meeting the same ten again.
struct RefusingRow {
    const char* name;
    const char* statx_as; // DaemonOptions::statx_as: "" as this kernel's
};

void PrintTo(const RefusingRow& row, std::ostream* out)
{
    *out << row.name;
}

class RefusingFiles : public CardFaultTest, public testing::WithParamInterface<RefusingRow> {
protected:
    // Small files, the oldest of the card, in the order given (an 'r' first
    // refuses its removal, any other can go), then the 3 MB clips a1 and a2,
    // on the backing tmpfs behind faultfs. Returns the rules that refuse.
    std::string make_refusing_card(FaultFs& fs, const std::vector<std::string>& small)
    {
        std::string rules;
        mount_tmpfs(backing(), 20 * MB);
        if (HasFatalFailure())
            return rules;
        for (size_t i = 0; i < small.size(); ++i) {
            make_file(stored(small[i]), 4096, ago(60 * day) + static_cast<time_t>(i));
            if (small[i][0] == 'r')
                rules += "unlink error 1 path=/DCIM/" + small[i] + " pid=PID\n";
        }
        make_file(stored("a1"), 3 * MB, ago(50 * day));
        make_file(stored("a2"), 3 * MB, ago(40 * day));
        fs.mount(backing(), card(), path("faultfs"));
        return rules;
    }

    DaemonOptions as_kernel() const
    {
        DaemonOptions options;
        options.statx_as = GetParam().statx_as;
        return options;
    }

    // 3 MB free afterwards, with `small` 4 kB files on the card: a1 must go.
    void make_shortage_of(size_t small) { make_file(stored("young"), 11 * MB - small * 4096, ago(60)); }
};

TEST_P(RefusingFiles, MoreThanAPassOfRefusedRemovalsIsGotPast)
{
    constexpr int refusing = 12;
    ASSERT_NO_FATAL_FAILURE(mount_tmpfs(backing(), 20 * MB));
    std::string rules;
    std::vector<std::string> refused_lines;
    for (int i = 1; i <= refusing; ++i) {
        char name[8];
        snprintf(name, sizeof name, "r%02d", i);
        E2E_REQUIRE(make_file(stored(name), 4096, ago(60 * day) + i));
        rules += std::string("unlink error 1 path=/DCIM/") + name + " pid=PID\n";
        std::string line = failure_line(clip(name), EPERM);
        line.pop_back(); // lines_starting() gives them without their line end
        refused_lines.push_back(line);
    }
    E2E_REQUIRE(make_file(stored("a1"), 3 * MB, ago(50 * day)));
    E2E_REQUIRE(make_file(stored("a2"), 3 * MB, ago(40 * day)));
    FaultFs fs;
    E2E_REQUIRE(fs.mount(backing(), card(), path("faultfs")));

    DaemonOptions options;
    options.statx_as = GetParam().statx_as;
    Daemon daemon({ "-m", dcim(), "-r", std::to_string(reserve), "-c", conf() }, options);
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    E2E_REQUIRE(fs.set_rules(with(rules, "PID", std::to_string(daemon.pid()))));
    // 3 MB free afterwards: a1 must go.
    E2E_REQUIRE(make_file(stored("young"), 11 * MB - refusing * 4096, ago(60)));

    ASSERT_TRUE(daemon.wait_for(refused_lines[9] + "\n", 10));
    ASSERT_TRUE(daemon.wait_for(deletion_line(reserve, clip("a1")), 15)) << daemon.out();
    EXPECT_EQ(reported_deletions(daemon.out()), std::vector<std::string> { clip("a1") });
    EXPECT_EQ(lines_starting(daemon.out(), "Fail to delete file "), refused_lines) << daemon.out();
    EXPECT_TRUE(exists(stored("a2")));
}

// The ten refusals that end a pass say nothing of a card taken out after
// them: put in again (its files made removable meanwhile, or another card
// with the same recordings), its oldest files are the first to go, as they
// are after any other absence of the card; the newer ones must not go first.
TEST_P(RefusingFiles, ACardTakenOutAfterTheRefusalsIsReclaimedFromItsOldestFile)
{
    std::vector<std::string> small, order;
    for (int i = 1; i <= 12; ++i) {
        small.push_back((i < 10 ? "r0" : "r") + std::to_string(i));
        order.push_back(clip(small.back()));
    }
    order.push_back(clip("a1"));
    FaultFs fs;
    std::string rules;
    E2E_REQUIRE(rules = make_refusing_card(fs, small));
    Daemon daemon({ "-m", dcim(), "-r", std::to_string(reserve), "-c", conf() }, as_kernel());
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    E2E_REQUIRE(fs.set_rules(with(rules, "PID", std::to_string(daemon.pid()))));
    E2E_REQUIRE(make_shortage_of(small.size()));

    // The pass ends on the tenth refusal; during its 3-second pause the card
    // is gone for the daemon, then back with every file removable.
    ASSERT_TRUE(daemon.wait_for(failure_line(clip("r10"), EPERM), 10));
    E2E_REQUIRE(fs.set_rules("getattr error 5 path=/DCIM pid=" + std::to_string(daemon.pid()) + "\n"));
    ASSERT_TRUE(daemon.wait_for("Directory " + dcim() + " disappears!\n", 10)) << daemon.out();
    ASSERT_EQ(lines_starting(daemon.out(), "Fail to delete file ").size(), 10u)
        << "the card went only after a later pass:\n"
        << daemon.out();
    E2E_REQUIRE(fs.set_rules(""));

    ASSERT_TRUE(daemon.wait_for(deletion_line(reserve, clip("a1")), 15)) << daemon.out();
    EXPECT_EQ(reported_deletions(daemon.out()), order) << daemon.out();
    EXPECT_FALSE(exists(stored("r01")));
    EXPECT_TRUE(exists(stored("a2")));
}

// A refusal, a removal, then the ten refusals that end the pass: the next
// pass goes on after all eleven refused files, as a batch taken up goes on
// where it stopped; none of them is tried, or reported, twice.
TEST_P(RefusingFiles, RefusalsBeforeARemovalAreGotPastToo)
{
    const std::vector<std::string> small
        = { "r00", "d01", "r01", "r02", "r03", "r04", "r05", "r06", "r07", "r08", "r09", "r10" };
    std::vector<std::string> refused_lines;
    for (const std::string& name : small) {
        if (name[0] == 'r') {
            std::string line = failure_line(clip(name), EPERM);
            line.pop_back();
            refused_lines.push_back(line);
        }
    }
    FaultFs fs;
    std::string rules;
    E2E_REQUIRE(rules = make_refusing_card(fs, small));
    Daemon daemon({ "-m", dcim(), "-r", std::to_string(reserve), "-c", conf() }, as_kernel());
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    E2E_REQUIRE(fs.set_rules(with(rules, "PID", std::to_string(daemon.pid()))));
    E2E_REQUIRE(make_shortage_of(small.size()));

    ASSERT_TRUE(daemon.wait_for(deletion_line(reserve, clip("a1")), 20)) << daemon.out();
    EXPECT_EQ(reported_deletions(daemon.out()), (std::vector<std::string> { clip("d01"), clip("a1") }));
    EXPECT_EQ(lines_starting(daemon.out(), "Fail to delete file "), refused_lines) << daemon.out();
    EXPECT_TRUE(exists(stored("a2")));
}

// The ten refusals that end a pass use up the batch: there is nothing a
// batch taken up could go on with, and the next search tries its files
// from the oldest again. A file written among them during the pause (older
// than the folder after them) must not go before them, once they can go.
TEST_P(RefusingFiles, RefusalsThatUseUpTheBatchAreTriedAgainByTheNextSearch)
{
    std::vector<std::string> small = { "d00" }, order = { clip("d00") };
    for (int i = 1; i <= 10; ++i) {
        small.push_back((i < 10 ? "r0" : "r") + std::to_string(i));
        order.push_back(clip(small.back()));
    }
    order.push_back(clip("n1"));
    order.push_back(clip("S/s1"));
    FaultFs fs;
    std::string rules;
    E2E_REQUIRE(rules = make_refusing_card(fs, small));
    // The folder after the batch, older than a1 and a2.
    E2E_REQUIRE(make_file(stored("S/s1"), 3 * MB, ago(56 * day)));
    E2E_REQUIRE(set_mtime(stored("S"), ago(55 * day)));
    Daemon daemon({ "-m", dcim(), "-r", std::to_string(reserve), "-c", conf() }, as_kernel());
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    E2E_REQUIRE(fs.set_rules(with(rules, "PID", std::to_string(daemon.pid()))));
    // 3 MB free afterwards: s1 must go.
    E2E_REQUIRE(make_file(stored("young"), 8 * MB - 12 * 4096, ago(60)));

    // During the pause after the tenth refusal a file is written among the
    // refused ones, and they can go now.
    ASSERT_TRUE(daemon.wait_for(failure_line(clip("r10"), EPERM), 10));
    E2E_REQUIRE(make_file(stored("n1"), 4096, ago(58 * day)));
    E2E_REQUIRE(fs.set_rules(""));

    ASSERT_TRUE(daemon.wait_for(deletion_line(reserve, clip("S/s1")), 15)) << daemon.out();
    EXPECT_EQ(lines_starting(daemon.out(), "Fail to delete file ").size(), 10u) << daemon.out();
    EXPECT_EQ(reported_deletions(daemon.out()), order) << daemon.out();
    EXPECT_TRUE(exists(stored("a1")));
}

INSTANTIATE_TEST_SUITE_P(Faults, RefusingFiles,
    testing::Values(RefusingRow { "this_kernel", "" }, RefusingRow { "kernel_5_6", "no-mount" }),
    case_name<RefusingRow>);

TEST_F(CardFaultTest, CardWithoutSizeDeletesNothingAndSaysSoOnce)
{
    // A file system that reports 0 blocks has not been measured: nothing is
    // deleted, the line comes once, and the card is measured again every
    // pass, so real figures are acted on as soon as they come.
    FaultFs fs;
    E2E_REQUIRE(make_card(fs));
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    E2E_REQUIRE(fs.set_rules("statfs zero pid=" + std::to_string(daemon.pid()) + "\n"));
    E2E_REQUIRE(make_shortage());

    const std::string line = "Free space of " + dcim() + " cannot be measured, nothing is deleted\n";
    ASSERT_TRUE(daemon.wait_for(line, 10));
    {
        Tracer tracer(daemon.pid(), { "-e", "trace=statfs,statfs64", "-P", dcim() });
        ASSERT_TRUE(tracer.attached());
        ASSERT_TRUE(wait_until([&] { return measurements(tracer) >= 3; }, 15)) << tracer.trace();
    }
    EXPECT_EQ(daemon.count(line), 1u) << daemon.out();
    EXPECT_EQ(reported_deletions(daemon.out()), std::vector<std::string> {}) << daemon.out();
    EXPECT_EQ(daemon.count(" delete file "), 0u) << daemon.out();

    E2E_REQUIRE(fs.set_rules(""));
    ASSERT_TRUE(daemon.wait_for(deletion_line(reserve, clip("a1")), 10));
    EXPECT_EQ(reported_deletions(daemon.out()), std::vector<std::string> { clip("a1") });
    EXPECT_TRUE(daemon.running());
}

// Figures a FUSE file system may give that measure nothing: a block size of
// 0 (one whose statfs fills in the counts and forgets the size), or more
// blocks available than 64 bits of bytes hold (2^52 blocks of 4 kB: 2^64
// bytes, 2^44 MB). The card has 8 MB free and the reserve is 5 MB, so there
// is no shortage: whatever the daemon makes of such figures, it must not
// delete the card's files on the strength of them.
struct NonsenseSizeCase {
    const char* name;
    std::string rule; // PID for the daemon's process id
    bool unmeasurable; // said once, as for a card that reports no blocks
};

void PrintTo(const NonsenseSizeCase& c, std::ostream* out)
{
    *out << c.name;
}

class NonsenseSize : public CardFaultTest, public testing::WithParamInterface<NonsenseSizeCase> { };

TEST_P(NonsenseSize, FiguresThatMeasureNothingDeleteNothing)
{
    const NonsenseSizeCase& c = GetParam();
    FaultFs fs;
    E2E_REQUIRE(make_card(fs));
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    E2E_REQUIRE(fs.set_rules(with(c.rule, "PID", std::to_string(daemon.pid())) + "\n"));
    {
        Tracer tracer(daemon.pid(), { "-e", "trace=statfs,statfs64", "-P", dcim() });
        ASSERT_TRUE(tracer.attached());
        ASSERT_TRUE(wait_until([&] { return measurements(tracer) >= 3; }, 15)) << tracer.trace();
    }
    EXPECT_EQ(reported_deletions(daemon.out()), std::vector<std::string> {}) << daemon.out();
    EXPECT_EQ(daemon.count(" delete file "), 0u) << daemon.out();
    EXPECT_EQ(list_tree(backing() + "/DCIM").size(), 4u + small_files);
    const std::string line = "Free space of " + dcim() + " cannot be measured, nothing is deleted\n";
    EXPECT_EQ(daemon.count(line), c.unmeasurable ? 1u : 0u) << daemon.out();
    EXPECT_TRUE(daemon.running()) << daemon.out();
}

INSTANTIATE_TEST_SUITE_P(Faults, NonsenseSize,
    testing::Values(NonsenseSizeCase { "block_size_0", "statfs bsize 0 pid=PID", true },
        NonsenseSizeCase { "bytes_beyond_64_bits", "statfs bavail 4503599627370496 pid=PID", false }),
    case_name<NonsenseSizeCase>);

// ---- A hung card ---------------------------------------------------------------

struct HungCase {
    const char* name;
    std::string rule; // PID for the daemon's process id
    std::string blocked; // faultfs's log line once the call is held
    bool shortage; // the call only comes when space is short
    bool config_on_card;
};

void PrintTo(const HungCase& c, std::ostream* out)
{
    *out << c.name;
}

class HungCard : public CardFaultTest, public testing::WithParamInterface<HungCase> { };

TEST_P(HungCard, StopSignalEndsTheDaemonWithinASecondOfAnInterruptibleCall)
{
    const HungCase& c = GetParam();
    FaultFs fs;
    E2E_REQUIRE(make_card(fs));
    const std::string config = c.config_on_card ? card() + "/roomwarden.conf" : conf();
    auto daemon = start(config);
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    E2E_REQUIRE(fs.set_rules(with(c.rule, "PID", std::to_string(daemon.pid())) + "\n"));
    if (c.shortage)
        E2E_REQUIRE(make_shortage());
    if (c.config_on_card)
        E2E_REQUIRE(write_text(config, "monitor:" + dcim() + "\nreserve:" + std::to_string(reserve)));
    ASSERT_TRUE(fs.wait_logged(c.blocked, 1, 10));

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(1), exited(0)) << "still waiting in " << waiting_in(daemon.pid());
    EXPECT_EQ(fs.logged("interrupted " + c.blocked.substr(c.blocked.find(' ') + 1)), 1u) << fs.log();
    EXPECT_TRUE(daemon.out().ends_with(stop_line(SIGTERM))) << daemon.out();
    EXPECT_TRUE(exists(stored("a1")));
    for (const std::string& deleted : reported_deletions(daemon.out()))
        EXPECT_FALSE(exists(deleted)) << "reported as deleted, still there: " << deleted;
}

INSTANTIATE_TEST_SUITE_P(Faults, HungCard,
    testing::Values(HungCase { "statfs", "statfs block 20 pid=PID", "blocked statfs /DCIM", false, false },
        HungCase { "lookup", "getattr block 20 path=/DCIM pid=PID", "blocked getattr /DCIM", false, false },
        HungCase { "listing", "readdir block 20 path=/DCIM pid=PID", "blocked readdir /DCIM", true, false },
        HungCase {
            "unlink", "unlink block 20 path=/DCIM/a1 pid=PID", "blocked unlink /DCIM/a1", true, false },
        HungCase { "config_open", "open block 20 path=/roomwarden.conf pid=PID",
            "blocked open /roomwarden.conf", false, true },
        HungCase { "config_read", "read block 20 path=/roomwarden.conf pid=PID",
            "blocked read /roomwarden.conf", false, true }),
    case_name<HungCase>);

struct DeadCase {
    const char* name;
    int signal_number;
    Exit ending;
};

void PrintTo(const DeadCase& c, std::ostream* out)
{
    *out << c.name;
}

class DeadCard : public CardFaultTest, public testing::WithParamInterface<DeadCase> { };

TEST_P(DeadCard, CallThatIgnoresInterruptsHoldsTheDaemonUntilTheCardAnswersOnly)
{
    // No signal, not even SIGKILL, takes a process out of a call the kernel
    // cannot interrupt. The stop takes effect the moment the call returns.
    const DeadCase& c = GetParam();
    FaultFs fs;
    E2E_REQUIRE(make_card(fs));
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    // Longer than the wait below, however slow the run.
    const double hang = 3 * time_scale() + 1;
    E2E_REQUIRE(
        fs.set_rules("statfs hang " + std::to_string(hang) + " pid=" + std::to_string(daemon.pid()) + "\n"));
    ASSERT_TRUE(fs.wait_logged("blocked statfs /DCIM", 1, 10));

    daemon.signal(c.signal_number);
    EXPECT_EQ(daemon.wait_exit(1), Exit {}) << "the call was interrupted after all";
    ASSERT_TRUE(fs.wait_logged("resumed statfs /DCIM", 1, 10));
    EXPECT_EQ(daemon.wait_exit(1), c.ending);
}

INSTANTIATE_TEST_SUITE_P(Faults, DeadCard,
    testing::Values(
        DeadCase { "SIGTERM", SIGTERM, exited(0) }, DeadCase { "SIGKILL", SIGKILL, killed_by(SIGKILL) }),
    case_name<DeadCase>);

} // namespace
