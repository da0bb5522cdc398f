// Reclaim on the file systems that cards really carry: exFAT (SDXC cards,
// through the FUSE driver) and ext4, next to tmpfs. Unlike tmpfs, their free
// space is not page-exact (ext4 here counts 1 KiB blocks and keeps 5% for
// root, exFAT counts clusters, both spend blocks on directories), so no test
// expects a fixed number of MB: each one measures statfs with its fixture in
// place and derives the reserve and the expected deletions from that.
//
// The monitored directory is DCIM below the card's mount point, as on a
// camera: a pulled card then takes the directory with it, and ext4's
// lost+found at the top stays out of the tree.
//
// exFAT keeps modification times in 10 ms steps and the search compares whole
// seconds, so fixture ages lie days apart.
//
// To show that a reclaim stopped where it should, a test waits for the
// daemon's next pass: the configuration file is rewritten unchanged, and the
// daemon polls its watch only between passes, never while it deletes, so the
// reload message it then prints comes after the reclaim has ended.

#include "faults.h"
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace e2e;

constexpr double deadline = 15;
constexpr time_t day = 86400;
constexpr uint64_t card_size = 48 * MB;
constexpr uint64_t clip_size = 3 * MB;

const std::string reload_message = "Configure file has been changed, begin to reload config ...\n";

// Free space including the blocks kept for root (f_bfree), in bytes.
uint64_t all_free_bytes(const std::string& path)
{
    struct statfs status;
    if (statfs(path.c_str(), &status) != 0) {
        ADD_FAILURE() << "statfs " << path << ": " << strerror(errno);
        return 0;
    }
    return static_cast<uint64_t>(status.f_bfree) * static_cast<uint64_t>(status.f_bsize);
}

// A reserve that exactly the first `files` of `sizes` must be removed to meet,
// starting from `free_bytes`: it lies between 1 and 2 MB below the space they
// free together, so with 3 MB files one file fewer leaves it more than 1 MB
// short, and the few blocks that emptied directories give back cannot tip it.
int reserve_needing(uint64_t free_bytes, const std::vector<uint64_t>& sizes, size_t files)
{
    uint64_t freed = 0;
    for (size_t i = 0; i < files; ++i)
        freed += sizes[i];
    return static_cast<int>((free_bytes + freed) / MB) - 1;
}

// How many of the files, oldest first, must go before the free space reaches
// `reserve` whole MB, starting from `free_bytes` (sizes.size() + 1: never).
size_t files_needed(uint64_t free_bytes, const std::vector<uint64_t>& sizes, int reserve)
{
    uint64_t free = free_bytes;
    for (size_t count = 0; count <= sizes.size(); ++count) {
        if (free / MB >= static_cast<uint64_t>(reserve))
            return count;
        if (count < sizes.size())
            free += sizes[count];
    }
    return sizes.size() + 1;
}

// The paths of the deletion messages, in the order printed.
std::vector<std::string> deleted_paths(const std::string& out, int reserve)
{
    const std::string lead = "Free space is smaller than " + std::to_string(reserve) + " MB, delete file ";
    std::vector<std::string> paths;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(lead, 0) == 0)
            paths.push_back(line.substr(lead.size()));
    return paths;
}

std::vector<std::string> first(const std::vector<std::string>& all, size_t count)
{
    return std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())));
}

std::string fail_message(const std::string& path, int error)
{
    return "Fail to delete file " + path + ", errno=" + std::to_string(error) + "\n";
}

class CardFsTest : public E2eTest {
protected:
    std::string card() const { return path("card"); }
    std::string dcim() const { return card() + "/DCIM"; }
    std::string config() const { return path("roomwarden.conf"); }

    // The card's free space once it has counted everything written to it.
    uint64_t settled_free() const
    {
        sync_card(card());
        return available_bytes(card());
    }

    // The daemon's first reading of the default file must not pick up a
    // host's settings, so /etc is an overlay in every test.
    void SetUp() override
    {
        E2eTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        overlay_etc();
    }

    std::vector<std::string> args(int reserve, const std::string& ignore = "") const
    {
        std::vector<std::string> words = { "-m", dcim(), "-r", std::to_string(reserve), "-c", config() };
        if (!ignore.empty())
            words.insert(words.end(), { "-i", ignore });
        return words;
    }

    // Makes `names` in `dir` as clips of clip_size, the first the oldest,
    // each a day younger than the one before, starting `oldest_days` ago.
    // Appends their paths and what each one occupies.
    void make_clips(const std::string& dir, const std::vector<std::string>& names, time_t oldest_days,
        std::vector<std::string>& paths, std::vector<uint64_t>& sizes)
    {
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string clip = dir + "/" + names[i];
            ASSERT_NO_FATAL_FAILURE(make_file(clip, clip_size, ago((oldest_days - static_cast<time_t>(i)) * day)));
            paths.push_back(clip);
            sizes.push_back(disk_bytes(clip));
        }
    }

    // Rewrites the configuration file unchanged and waits for the reload it
    // causes: the daemon has then finished the reclaim it was in.
    testing::AssertionResult await_next_pass(Daemon& daemon)
    {
        size_t reloads = daemon.count(reload_message);
        std::string text = read_text(config());
        if (text.empty())
            return testing::AssertionFailure() << "no configuration was written to " << config();
        write_text(config(), text);
        if (HasFatalFailure())
            return testing::AssertionFailure() << "cannot rewrite " << config();
        return daemon.wait_for_count(reload_message, reloads + 1, deadline);
    }
};

class CardFs : public CardFsTest, public testing::WithParamInterface<Card> {
protected:
    void insert_card() { mount_card(GetParam(), card(), card_size); }
};

TEST_P(CardFs, OldestGoFirstThroughTheOldestDirectoryUntilTheReserveIsMet)
{
    E2E_REQUIRE(insert_card());
    // In age order: EMPTY (removed by the search, never entered), 100OLD with
    // x1 and x2, then r1..r3 ahead of the young 101NEW.
    std::vector<std::string> oldest_first;
    std::vector<uint64_t> sizes;
    E2E_REQUIRE(make_clips(dcim() + "/100OLD", { "x1.mp4", "x2.mp4" }, 60, oldest_first, sizes));
    E2E_REQUIRE(make_clips(dcim(), { "r1.mp4", "r2.mp4", "r3.mp4" }, 40, oldest_first, sizes));
    E2E_REQUIRE(make_file(dcim() + "/101NEW/n1.mp4", clip_size, ago(20 * day)));
    E2E_REQUIRE(make_dir(dcim() + "/101NEW", ago(10 * day)));
    E2E_REQUIRE(make_dir(dcim() + "/100OLD", ago(50 * day)));
    E2E_REQUIRE(make_dir(dcim() + "/EMPTY", ago(70 * day)));

    const uint64_t free_before = settled_free();
    const int reserve = reserve_needing(free_before, sizes, 3);
    ASSERT_EQ(files_needed(free_before, sizes, reserve), 3u) << "free " << free_before << " B, reserve " << reserve;
    ASSERT_LT(free_mb(card()), static_cast<uint64_t>(reserve));

    Daemon daemon(args(reserve));
    ASSERT_TRUE(daemon.wait_for("MB, delete file " + oldest_first[2] + "\n", deadline));
    ASSERT_TRUE(await_next_pass(daemon));

    EXPECT_EQ(deleted_paths(daemon.out(), reserve), first(oldest_first, 3));
    EXPECT_EQ(daemon.count(" MB, delete file "), 3u) << daemon.out();
    EXPECT_EQ(daemon.count("Delete empty dir EMPTY\n"), 1u) << daemon.out();
    EXPECT_EQ(daemon.count("Delete empty dir 100OLD\n"), 1u) << daemon.out();
    EXPECT_EQ(list_tree(dcim()), (std::vector<std::string> { "101NEW/", "101NEW/n1.mp4", "r2.mp4", "r3.mp4" }));

    // Measured now: the reserve is met, and it would not be with the last
    // deleted file back in place.
    const uint64_t free_after = settled_free();
    EXPECT_GE(free_after / MB, static_cast<uint64_t>(reserve));
    EXPECT_GE(free_mb(card()), static_cast<uint64_t>(reserve));
    EXPECT_LT((free_after - sizes[2]) / MB, static_cast<uint64_t>(reserve)) << "free " << free_after << " B";
}

TEST_P(CardFs, IgnoredNamesSurviveAtEveryDepthUntilNothingIsLeft)
{
    E2E_REQUIRE(insert_card());
    // The ignored names are the oldest entries, at the top and inside the
    // directory the search descends into; a reserve above the card's size
    // makes the daemon take everything else and then give up. The list
    // names other.mp4 too, which the card holds only as OTHER.MP4: names are
    // compared as they are, also where the card's own lookups ignore case.
    E2E_REQUIRE(make_file(dcim() + "/keep.mp4", clip_size, ago(90 * day)));
    E2E_REQUIRE(make_file(dcim() + "/LOCKED/old.mp4", clip_size, ago(85 * day)));
    E2E_REQUIRE(make_file(dcim() + "/100A/keep.mp4", clip_size, ago(75 * day)));
    E2E_REQUIRE(make_file(dcim() + "/100A/OTHER.MP4", clip_size, ago(65 * day)));
    E2E_REQUIRE(make_file(dcim() + "/100A/a.mp4", clip_size, ago(60 * day)));
    E2E_REQUIRE(make_file(dcim() + "/b.mp4", clip_size, ago(50 * day)));
    E2E_REQUIRE(make_dir(dcim() + "/LOCKED", ago(80 * day)));
    E2E_REQUIRE(make_dir(dcim() + "/100A", ago(70 * day)));
    struct statfs whole;
    ASSERT_EQ(statfs(card().c_str(), &whole), 0) << strerror(errno);
    const int reserve = static_cast<int>(static_cast<uint64_t>(whole.f_blocks) * static_cast<uint64_t>(whole.f_bsize) / MB) + 100;

    Daemon daemon(args(reserve, "keep.mp4,LOCKED,other.mp4"));
    EXPECT_EQ(daemon.wait_exit(deadline), exited(0));
    EXPECT_EQ(deleted_paths(daemon.out(), reserve),
        (std::vector<std::string> { dcim() + "/100A/OTHER.MP4", dcim() + "/100A/a.mp4", dcim() + "/b.mp4" }));
    EXPECT_GE(daemon.count("skip dir " + dcim() + "/100A\n"), 1u) << daemon.out();
    EXPECT_TRUE(daemon.out().ends_with(
        "Directory is empty or there is no file to be deleted, the reserved space is too big!!!\n"
        "918: got error return\n"))
        << daemon.out();
    EXPECT_EQ(list_tree(dcim()),
        (std::vector<std::string> { "100A/", "100A/keep.mp4", "LOCKED/", "LOCKED/old.mp4", "keep.mp4" }));
}

TEST_P(CardFs, SigtermAfterAReclaimEndsWithStatusZero)
{
    E2E_REQUIRE(insert_card());
    std::vector<std::string> oldest_first;
    std::vector<uint64_t> sizes;
    E2E_REQUIRE(make_clips(dcim(), { "a1.mp4", "a2.mp4", "a3.mp4" }, 30, oldest_first, sizes));
    const int reserve = reserve_needing(settled_free(), sizes, 1);

    Daemon daemon(args(reserve));
    ASSERT_TRUE(daemon.wait_for("MB, delete file " + oldest_first[0] + "\n", deadline));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(deadline), exited(0));
    EXPECT_TRUE(daemon.out().ends_with("got SIG 15, exiting...\n")) << daemon.out();
    EXPECT_EQ(list_tree(dcim()), (std::vector<std::string> { "a2.mp4", "a3.mp4" }));
}

TEST_P(CardFs, ReadOnlyCardIsReportedOnceAPassAndResumesWhenWritable)
{
    E2E_REQUIRE(insert_card());
    std::vector<std::string> oldest_first;
    std::vector<uint64_t> sizes;
    E2E_REQUIRE(make_clips(dcim(), { "a.mp4", "b.mp4", "c.mp4" }, 30, oldest_first, sizes));
    E2E_REQUIRE(sync_card(card()));

    // A card whose controller has given up, or a file system the kernel put
    // read-only after errors. Not every driver can be switched at run time.
    if (!run({ "mount", "-o", "remount,ro", card() }))
        GTEST_SKIP() << "a " << GetParam() << " card cannot be remounted read-only here";
    const std::string probe = card() + "/probe";
    if (mkdir(probe.c_str(), 0755) == 0 || errno != EROFS) {
        int cause = errno;
        rmdir(probe.c_str());
        GTEST_SKIP() << "a " << GetParam() << " card remounted read-only still takes writes (mkdir: "
                     << strerror(cause) << ")";
    }
    // Measured read-only: xfs then counts the blocks it keeps back for its
    // own use while writable as free.
    const int reserve = reserve_needing(available_bytes(card()), sizes, 1);

    Daemon daemon(args(reserve));
    // The card refuses the oldest clip's removal, so it would refuse the
    // others too: one line a pass, and after a pause the daemon tries again.
    ASSERT_TRUE(daemon.wait_for_count(fail_message(oldest_first[0], EROFS), 2, deadline));
    EXPECT_EQ(daemon.count("Fail to delete file "), daemon.count(fail_message(oldest_first[0], EROFS)))
        << daemon.out();
    EXPECT_EQ(daemon.count(" MB, delete file "), 0u) << daemon.out();
    EXPECT_EQ(list_tree(dcim()), (std::vector<std::string> { "a.mp4", "b.mp4", "c.mp4" }));
    EXPECT_TRUE(daemon.running());

    ASSERT_TRUE(run({ "mount", "-o", "remount,rw", card() }));
    ASSERT_TRUE(daemon.wait_for("MB, delete file " + oldest_first[0] + "\n", deadline));
    EXPECT_EQ(first(deleted_paths(daemon.out(), reserve), 1), first(oldest_first, 1));
    EXPECT_FALSE(exists(oldest_first[0]));
}

TEST_P(CardFs, PulledCardIsReportedAndANewCardIsReclaimedAfresh)
{
    E2E_REQUIRE(insert_card());
    std::vector<std::string> old_card;
    std::vector<uint64_t> old_sizes;
    E2E_REQUIRE(make_clips(dcim(), { "a1.mp4", "a2.mp4", "a3.mp4", "a4.mp4" }, 40, old_card, old_sizes));
    const int reserve = reserve_needing(settled_free(), old_sizes, 1);

    // One deletion meets the reserve and leaves a2..a4 as pending candidates.
    Daemon daemon(args(reserve));
    ASSERT_TRUE(daemon.wait_for("MB, delete file " + old_card[0] + "\n", deadline));

    E2E_REQUIRE(unmount(card()));
    ASSERT_FALSE(exists(dcim()));
    ASSERT_TRUE(daemon.wait_for("Directory " + dcim() + " disappears!\n", deadline));

    // Another card, with other names: what was pending for the first card
    // must not be tried on it. Its DCIM is filled aside and renamed into
    // place, so the daemon sees it complete.
    E2E_REQUIRE(insert_card());
    std::vector<std::string> new_card;
    std::vector<uint64_t> new_sizes;
    const std::vector<std::string> new_names = { "b1.mp4", "b2.mp4", "b3.mp4", "b4.mp4" };
    E2E_REQUIRE(make_clips(card() + "/STAGE", new_names, 30, new_card, new_sizes));
    for (size_t i = 0; i < new_names.size(); ++i)
        new_card[i] = dcim() + "/" + new_names[i];
    const uint64_t free_before = settled_free();
    const size_t needed = files_needed(free_before, new_sizes, reserve);
    ASSERT_GE(needed, 1u) << "free " << free_before << " B, reserve " << reserve;
    ASSERT_LE(needed, new_sizes.size());
    ASSERT_EQ(rename((card() + "/STAGE").c_str(), dcim().c_str()), 0) << strerror(errno);

    ASSERT_TRUE(daemon.wait_for("MB, delete file " + new_card[needed - 1] + "\n", deadline));
    ASSERT_TRUE(await_next_pass(daemon));
    std::vector<std::string> expected = first(old_card, 1);
    for (size_t i = 0; i < needed; ++i)
        expected.push_back(new_card[i]);
    EXPECT_EQ(deleted_paths(daemon.out(), reserve), expected);
    EXPECT_EQ(daemon.out().find("a2.mp4"), std::string::npos) << daemon.out();
    EXPECT_GE(free_mb(card()), static_cast<uint64_t>(reserve));
}

INSTANTIATE_TEST_SUITE_P(, CardFs, testing::Values(Card::tmpfs, Card::ext4, Card::exfat, Card::xfs, Card::btrfs), card_name);

// A card, and whether the daemon runs as the packaged service runs it: as
// root with CAP_DAC_OVERRIDE, CAP_FOWNER and CAP_CHOWN only, which leaves
// out the privilege xfs's call that waits for freed blocks asks for.
struct CardRun {
    Card card;
    bool as_service;
};

void PrintTo(const CardRun& run, std::ostream* out)
{
    *out << run.card << (run.as_service ? "_as_service" : "");
}

std::string card_run_name(const testing::TestParamInfo<CardRun>& info)
{
    std::ostringstream name;
    PrintTo(info.param, &name);
    return name.str();
}

// Every card of `cards`, run both ways.
std::vector<CardRun> both_ways(const std::vector<Card>& cards)
{
    std::vector<CardRun> runs;
    for (Card card : cards)
        for (bool as_service : { false, true })
            runs.push_back({ card, as_service });
    return runs;
}

class CardFsRun : public CardFsTest, public testing::WithParamInterface<CardRun> {
protected:
    DaemonOptions options() const
    {
        DaemonOptions options;
        options.unit_capabilities = GetParam().as_service;
        return options;
    }
};

// A file of many extents, such as a recording written in turns with another
// stream: btrfs, freeing it over several transactions, shows part of its
// space at the removal and the rest at a later commit; xfs frees its
// extents one by one in the background, over tens of milliseconds, which a
// sync does not wait for. The daemon must count it whole before it decides
// that another file has to go, also where it may not ask xfs to wait.
class CardFsManyExtents : public CardFsRun { };

// Writes `a` and `b` in turns, `chunk` bytes at a time and `bytes` each,
// around the page cache, so that each write is given blocks of its own
// and neither file lies in one piece.
void write_in_turns(const std::string& a, const std::string& b, uint64_t bytes, size_t chunk)
{
    int fa = open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0644);
    ASSERT_GE(fa, 0) << a << ": " << strerror(errno);
    int fb = open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0644);
    if (fb < 0) {
        int cause = errno;
        close(fa);
        FAIL() << b << ": " << strerror(cause);
    }
    void* buffer = nullptr;
    ASSERT_EQ(posix_memalign(&buffer, 4096, chunk), 0);
    memset(buffer, 0x5a, chunk);
    bool written = true;
    for (uint64_t done = 0; written && done < bytes; done += chunk)
        written = write(fa, buffer, chunk) == static_cast<ssize_t>(chunk)
            && write(fb, buffer, chunk) == static_cast<ssize_t>(chunk);
    int cause = errno;
    free(buffer);
    close(fa);
    close(fb);
    ASSERT_TRUE(written) << a << ", " << b << ": " << strerror(cause);
}

TEST_P(CardFsManyExtents, AFileOfManyExtentsIsCountedWholeBeforeTheNextIsDeleted)
{
    E2E_REQUIRE(mount_card(GetParam().card, card(), 300 * MB));
    E2E_REQUIRE(make_dir(dcim()));
    // 40 MB in 4 KiB pieces: 10240 extents. Its partner lies outside the
    // monitored tree and stays.
    const std::string oldest = dcim() + "/a.mp4";
    E2E_REQUIRE(write_in_turns(oldest, card() + "/other.stream", 40 * MB, 4096));
    E2E_REQUIRE(set_mtime(oldest, ago(30 * day)));
    std::vector<std::string> younger;
    std::vector<uint64_t> sizes;
    E2E_REQUIRE(make_clips(dcim(), { "b.mp4", "c.mp4" }, 29, younger, sizes));

    // Met by a.mp4's data alone (its removal frees that and the blocks that
    // mapped it), and not without it.
    const uint64_t free_before = settled_free();
    const int reserve = static_cast<int>((free_before + disk_bytes(oldest)) / MB);
    ASSERT_LT(free_before / MB, static_cast<uint64_t>(reserve));

    Daemon daemon(args(reserve), options());
    ASSERT_TRUE(daemon.wait_for("MB, delete file " + oldest + "\n", deadline));
    ASSERT_TRUE(await_next_pass(daemon));
    EXPECT_EQ(deleted_paths(daemon.out(), reserve), std::vector<std::string> { oldest });
    EXPECT_EQ(list_tree(dcim()), (std::vector<std::string> { "b.mp4", "c.mp4" }));
    EXPECT_GE(free_mb(card()), static_cast<uint64_t>(reserve));
}

// A reclaim of several such files: where the card stays short even with
// all of a file's space, the next goes while that space still comes in
// (and a refused removal between changes nothing of that), and the last
// one's watch must count it too, or it ends when the last file's own blocks
// show and a fifth file goes as well.
TEST_P(CardFsManyExtents, SeveralFilesOfManyExtentsGoUntilTheReserveIsMetAndNoMore)
{
    E2E_REQUIRE(mount_card(GetParam().card, card(), 300 * MB));
    E2E_REQUIRE(make_dir(dcim()));
    // 20 MB each in 4 KiB pieces, their partners outside the monitored tree.
    std::vector<std::string> oldest_first;
    for (const char* name : { "a1.mp4", "a2.mp4", "a3.mp4", "a4.mp4", "a5.mp4" })
        oldest_first.push_back(dcim() + "/" + name);
    for (size_t i = 0; i < oldest_first.size(); ++i) {
        E2E_REQUIRE(write_in_turns(oldest_first[i], card() + "/other" + std::to_string(i) + ".stream", 20 * MB, 4096));
        E2E_REQUIRE(set_mtime(oldest_first[i], ago(static_cast<time_t>(30 - i) * day)));
    }
    // Between a3 and a4, a file nobody may remove.
    const std::string kept = dcim() + "/a3k.mp4";
    E2E_REQUIRE(make_file(kept, 4096, ago(28 * day - day / 2)));
    {
        int cause = make_immutable(kept);
        ASSERT_EQ(cause, 0) << kept << ": " << strerror(cause);
    }

    // Met by the data of the first four, less a megabyte (for the blocks
    // the index of free space takes as their extents are freed), and by
    // nothing less than all four.
    const uint64_t free_before = settled_free();
    const int reserve = static_cast<int>((free_before + 80 * MB - MB) / MB);
    uint64_t three = 0;
    for (size_t i = 0; i < 3; ++i)
        three += disk_bytes(oldest_first[i]);
    ASSERT_LT((free_before + three) / MB, static_cast<uint64_t>(reserve));

    Daemon daemon(args(reserve), options());
    ASSERT_TRUE(daemon.wait_for("MB, delete file " + oldest_first[3] + "\n", deadline));
    ASSERT_TRUE(await_next_pass(daemon));
    EXPECT_EQ(deleted_paths(daemon.out(), reserve), first(oldest_first, 4));
    EXPECT_EQ(daemon.count("Fail to delete file " + kept + ", errno=1\n"), 1u) << daemon.out();
    EXPECT_EQ(list_tree(dcim()), (std::vector<std::string> { "a3k.mp4", "a5.mp4" }));
    EXPECT_GE(free_mb(card()), static_cast<uint64_t>(reserve));
}

// Under an emulator that does not pass on xfs's wait for freed blocks
// (qemu-user answers it with ENOSYS itself), the daemon watches the free
// space, as where the call is refused, and the case runs there too.
std::vector<Card> cards_counting_later()
{
    return { Card::xfs, Card::btrfs };
}

INSTANTIATE_TEST_SUITE_P(, CardFsManyExtents, testing::ValuesIn(both_ways(cards_counting_later())), card_run_name);

// Space freed by others while the daemon goes from its measurement to a
// removal (a recorder removing its own temporary file while the next
// candidate is looked at) is in the card's count before the removal. Where
// the daemon watches for a removed file's space instead of having xfs wait
// for it, the file's blocks must come on top of that count, not of the
// measurement: otherwise the space freed meanwhile stands for them, the
// daemon takes the card for one that stays short even with all of them, or
// ends the watch while they still come in, and a third file goes.
class CardFsFreedMeanwhile : public CardFsRun { };

TEST_P(CardFsFreedMeanwhile, SpaceFreedBeforeARemovalIsNotTakenForTheRemovedFile)
{
    E2E_REQUIRE(mount_card(GetParam().card, card(), 300 * MB));
    E2E_REQUIRE(make_dir(dcim()));
    // 20 MB each in 4 KiB pieces, their partners outside the monitored tree.
    std::vector<std::string> oldest_first;
    for (const char* name : { "a1.mp4", "a2.mp4", "a3.mp4" })
        oldest_first.push_back(dcim() + "/" + name);
    for (size_t i = 0; i < oldest_first.size(); ++i) {
        E2E_REQUIRE(write_in_turns(oldest_first[i], card() + "/other" + std::to_string(i) + ".stream", 20 * MB, 4096));
        E2E_REQUIRE(set_mtime(oldest_first[i], ago(static_cast<time_t>(30 - i) * day)));
    }
    const std::string temporary = card() + "/recording.tmp";
    E2E_REQUIRE(make_file(temporary, 30 * MB, ago(60)));

    // Met by the data of the first two and the temporary file, less a
    // megabyte (for the blocks the index of free space takes as their
    // extents are freed); not by the two files without it, nor by the first
    // one with it.
    const uint64_t free_before = settled_free();
    const int reserve = static_cast<int>((free_before + 70 * MB - MB) / MB);
    ASSERT_LT((free_before + disk_bytes(oldest_first[0]) + disk_bytes(oldest_first[1])) / MB,
        static_cast<uint64_t>(reserve));
    ASSERT_LT((free_before + disk_bytes(oldest_first[0]) + disk_bytes(temporary)) / MB,
        static_cast<uint64_t>(reserve));

    // a2.mp4's status is read twice: by the search, and just before its
    // removal, after the measurement that found the card short with a1.mp4
    // gone. The second read is held up, and the temporary file goes then.
    const std::vector<std::string> held = { "-e", "trace=statx", "-e", "inject=statx:delay_enter=3000000:when=2",
        "-P", "a2.mp4", "-P", oldest_first[1] };
    Daemon tracer(Program { "strace" }, traced_daemon(held, args(reserve)), options());
    auto reads = [&] {
        size_t found = 0;
        for (const std::string& line : lines_starting(tracer.err(), ""))
            found += line.find("statx(") != std::string::npos && line.find("\"a2.mp4\"") != std::string::npos;
        return found;
    };
    ASSERT_TRUE(wait_until([&] { return reads() >= 2; }, deadline)) << tracer.out() << tracer.err();
    ASSERT_EQ(unlink(temporary.c_str()), 0) << strerror(errno);

    ASSERT_TRUE(tracer.wait_for("MB, delete file " + oldest_first[1] + "\n", deadline)) << tracer.out() << tracer.err();
    ASSERT_TRUE(await_next_pass(tracer));
    EXPECT_EQ(deleted_paths(tracer.out(), reserve), first(oldest_first, 2));
    EXPECT_EQ(list_tree(dcim()), (std::vector<std::string> { "a3.mp4" }));
    EXPECT_GE(free_mb(card()), static_cast<uint64_t>(reserve));
}

// The watch is the daemon's where xfs may not be asked to wait.
INSTANTIATE_TEST_SUITE_P(, CardFsFreedMeanwhile, testing::Values(CardRun { Card::xfs, true }), card_run_name);

// A file still open elsewhere (a player showing the oldest clip) frees
// nothing when its name goes: however the card is made to count what was
// freed, nothing more comes, and the daemon must go on to the next file
// rather than wait for it.
class CardFsOpenElsewhere : public CardFsRun { };

TEST_P(CardFsOpenElsewhere, AFileStillOpenFreesNothingAndTheNextOneGoes)
{
    E2E_REQUIRE(mount_card(GetParam().card, card(), 300 * MB));
    std::vector<std::string> oldest_first;
    std::vector<uint64_t> sizes;
    E2E_REQUIRE(make_clips(dcim(), { "a.mp4", "b.mp4", "c.mp4" }, 30, oldest_first, sizes));
    const int reserve = reserve_needing(settled_free(), { sizes[1] }, 1);
    struct Held {
        int fd;
        ~Held()
        {
            if (fd >= 0)
                close(fd);
        }
    } held { open(oldest_first[0].c_str(), O_RDONLY | O_CLOEXEC) };
    ASSERT_GE(held.fd, 0) << strerror(errno);

    Daemon daemon(args(reserve), options());
    ASSERT_TRUE(daemon.wait_for("MB, delete file " + oldest_first[1] + "\n", deadline));
    ASSERT_TRUE(await_next_pass(daemon));
    EXPECT_EQ(deleted_paths(daemon.out(), reserve), first(oldest_first, 2));
    EXPECT_EQ(list_tree(dcim()), (std::vector<std::string> { "c.mp4" }));
}

INSTANTIATE_TEST_SUITE_P(, CardFsOpenElsewhere, testing::ValuesIn(both_ways(cards_counting_later())), card_run_name);

// Having the card count what it freed must not write out what others wrote
// to it meanwhile: a recorder's data, which on a card can take many seconds,
// and the daemon cannot be stopped while it waits for that. Where every
// removal counts its space at once (tmpfs, ext4) nothing is asked of the
// card at all, not even after the removal of a file kept under another name,
// which frees nothing; btrfs is asked for a commit and xfs to finish
// freeing, never for a sync, also where it may not ask xfs to wait.
class CardFsNoSync : public CardFsRun { };

TEST_P(CardFsNoSync, AReclaimOfSeveralFilesWritesNothingOut)
{
    E2E_REQUIRE(mount_card(GetParam().card, card(), card_size));
    std::vector<std::string> oldest_first;
    std::vector<uint64_t> sizes;
    E2E_REQUIRE(make_clips(dcim(), { "a1.mp4", "a2.mp4", "a3.mp4", "a4.mp4" }, 30, oldest_first, sizes));
    ASSERT_EQ(link(oldest_first[0].c_str(), (card() + "/kept.mp4").c_str()), 0) << strerror(errno);
    sizes[0] = 0;
    const int reserve = reserve_needing(settled_free(), sizes, 3);

    Daemon tracer(Program { "strace" }, traced_daemon({ "-e", "trace=syncfs,sync" }, args(reserve)), options());
    ASSERT_TRUE(tracer.wait_for("MB, delete file " + oldest_first[2] + "\n", deadline)) << tracer.out() << tracer.err();
    ASSERT_TRUE(await_next_pass(tracer));
    EXPECT_EQ(deleted_paths(tracer.out(), reserve), first(oldest_first, 3));
    const std::string trace = tracer.err();
    EXPECT_EQ(trace.find("sync"), std::string::npos) << trace;
}

// Under an emulator that does not pass on btrfs's own calls the daemon
// syncs a btrfs card instead: that row is not run there. Refused xfs's
// call, it watches the free space, without a sync.
std::vector<Card> cards_for_no_sync()
{
    if (daemon_emulated())
        return { Card::tmpfs, Card::ext4, Card::xfs };
    return { Card::tmpfs, Card::ext4, Card::xfs, Card::btrfs };
}

INSTANTIATE_TEST_SUITE_P(, CardFsNoSync, testing::ValuesIn(both_ways(cards_for_no_sync())), card_run_name);

// ext4 keeps 5% of its blocks for root. The daemon runs as root but must keep
// the space that ordinary writers (the recorder) can use, so it goes by
// f_bavail: with a reserve that f_bfree would meet, it still deletes.
class CardFsExt4 : public CardFsTest { };

TEST_F(CardFsExt4, ReserveCountsOnlyTheSpaceAvailableToUsers)
{
    E2E_REQUIRE(mount_ext4_image(card(), card_size));
    std::vector<std::string> oldest_first;
    std::vector<uint64_t> sizes;
    E2E_REQUIRE(make_clips(dcim(), { "f1.mp4", "f2.mp4", "f3.mp4", "f4.mp4" }, 30, oldest_first, sizes));

    const uint64_t available = available_bytes(card());
    const int reserve = static_cast<int>(all_free_bytes(card()) / MB);
    ASSERT_LT(available / MB, static_cast<uint64_t>(reserve)) << "less than 1 MB is kept for root";
    const size_t needed = files_needed(available, sizes, reserve);
    ASSERT_GE(needed, 1u);
    ASSERT_LE(needed, sizes.size());

    Daemon daemon(args(reserve));
    ASSERT_TRUE(daemon.wait_for("MB, delete file " + oldest_first[needed - 1] + "\n", deadline));
    ASSERT_TRUE(await_next_pass(daemon));
    EXPECT_EQ(deleted_paths(daemon.out(), reserve), first(oldest_first, needed));
    EXPECT_GE(free_mb(card()), static_cast<uint64_t>(reserve));
}


// A btrfs subvolume shows a device number of its own, as a mount of another
// file system does, and is passed over the same way, with all it holds. That
// keeps the daemon out of a card's snapshots: a snapshot's files share their
// blocks with the files they were taken of, so removing them frees nothing,
// and a read-only snapshot refuses every removal (EROFS), which would end
// every pass at its oldest file and never reach the files that do free room.
class CardFsBtrfs : public CardFsTest { };

TEST_F(CardFsBtrfs, SubvolumesAndSnapshotsInsideTheTreeArePassedOver)
{
    E2E_REQUIRE(mount_btrfs_image(card(), card_size));
    E2E_FIND_TOOL(btrfs, "btrfs", "btrfs-progs");
    // In age order: 000SNAP, a read-only snapshot of 100SUB (it keeps the
    // time 100SUB had then), 100SUB, a subvolume with s1 and s2, then the
    // clips r1..r3 at the top.
    E2E_REQUIRE(make_dir(dcim()));
    ASSERT_TRUE(run({ btrfs, "subvolume", "create", dcim() + "/100SUB" }));
    std::vector<std::string> kept;
    std::vector<uint64_t> kept_sizes;
    E2E_REQUIRE(make_clips(dcim() + "/100SUB", { "s1.mp4", "s2.mp4" }, 90, kept, kept_sizes));
    E2E_REQUIRE(set_mtime(dcim() + "/100SUB", ago(85 * day)));
    ASSERT_TRUE(run({ btrfs, "subvolume", "snapshot", "-r", dcim() + "/100SUB", dcim() + "/000SNAP" }));
    E2E_REQUIRE(set_mtime(dcim() + "/100SUB", ago(80 * day)));
    std::vector<std::string> oldest_first;
    std::vector<uint64_t> sizes;
    E2E_REQUIRE(make_clips(dcim(), { "r1.mp4", "r2.mp4", "r3.mp4" }, 40, oldest_first, sizes));

    const uint64_t free_before = settled_free();
    const int reserve = reserve_needing(free_before, sizes, 2);
    ASSERT_EQ(files_needed(free_before, sizes, reserve), 2u) << "free " << free_before << " B, reserve " << reserve;

    Daemon daemon(args(reserve));
    ASSERT_TRUE(daemon.wait_for("MB, delete file " + oldest_first[1] + "\n", deadline));
    ASSERT_TRUE(await_next_pass(daemon));

    EXPECT_EQ(deleted_paths(daemon.out(), reserve), first(oldest_first, 2));
    EXPECT_EQ(daemon.count("Fail to delete file"), 0u) << daemon.out();
    EXPECT_EQ(list_tree(dcim()),
        (std::vector<std::string> { "000SNAP/", "000SNAP/s1.mp4", "000SNAP/s2.mp4", "100SUB/", "100SUB/s1.mp4",
            "100SUB/s2.mp4", "r3.mp4" }));
}


// btrfs counts the data written since its last commit only at the next one,
// even where the writer has synced it (a recorder closing each segment), and
// it commits by itself half a minute apart: meanwhile the card fills while
// its free count stands still. Here btrfs is told to commit only every five
// minutes, so that within the test only the daemon's own commit makes that
// space count.
class CardFsCommitted : public CardFs { };

TEST_P(CardFsCommitted, SpaceARecorderSyncedSinceTheLastCommitIsCountedAtTheNextPass)
{
    E2E_REQUIRE(insert_card());
    ASSERT_TRUE(run({ "mount", "-o", "remount,commit=300", card() }));
    std::vector<std::string> oldest_first;
    std::vector<uint64_t> sizes;
    E2E_REQUIRE(make_clips(dcim(), { "c1.mp4", "c2.mp4", "c3.mp4", "c4.mp4", "c5.mp4" }, 30, oldest_first, sizes));

    // Met after the recorder's 12 MB by the first three clips and not by
    // two; before them the card is more than a megabyte above it.
    constexpr uint64_t recorded = 12 * MB;
    const uint64_t free_before = settled_free();
    const int reserve = reserve_needing(free_before - recorded, sizes, 3);
    ASSERT_EQ(files_needed(free_before - recorded, sizes, reserve), 3u) << "free " << free_before << " B";
    ASSERT_GT(free_before / MB, static_cast<uint64_t>(reserve) + 1);

    Daemon daemon(args(reserve));
    ASSERT_TRUE(daemon.wait_for("Reserved space:       " + std::to_string(reserve) + " MB\n", deadline));
    ASSERT_TRUE(await_next_pass(daemon));
    ASSERT_EQ(daemon.count(" MB, delete file "), 0u) << daemon.out();
    for (uint64_t done = 0; done < recorded; done += 256 * 1024) {
        const std::string segment = dcim() + "/rec/seg" + std::to_string(done / (256 * 1024)) + ".mp4";
        E2E_REQUIRE(make_file(segment, 256 * 1024));
        int fd = open(segment.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << segment << ": " << strerror(errno);
        EXPECT_EQ(fsync(fd), 0) << segment << ": " << strerror(errno);
        close(fd);
    }

    ASSERT_TRUE(daemon.wait_for("MB, delete file " + oldest_first[2] + "\n", deadline)) << daemon.out();
    ASSERT_TRUE(await_next_pass(daemon));
    EXPECT_EQ(deleted_paths(daemon.out(), reserve), first(oldest_first, 3));
}

// Under an emulator that does not pass on btrfs's own calls the card cannot
// be made to commit: not run there.
std::vector<Card> cards_committing()
{
    if (daemon_emulated())
        return {};
    return { Card::btrfs };
}

INSTANTIATE_TEST_SUITE_P(, CardFsCommitted, testing::ValuesIn(cards_committing()), card_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CardFsCommitted);

} // namespace
