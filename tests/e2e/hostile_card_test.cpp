// End-to-end tests of cards that work against the daemon: a tree laid out so
// that the search must pass over more directories than a service may hold
// open, a card mounted over the slot while a pass is deleting on the one
// below, a pending candidate whose name now belongs to a new file, and
// links on the way to the monitored directory, on the card and off it, and
// a batch's directory moved out of the monitored tree while it is deleted,
// and crafted cards whose names stand for another entry than their own (a
// name that folds onto an ignored one, a name holding a '/', a second name
// of a directory elsewhere on the card).
//
// Each test states what must not happen (a file off the monitored tree, or
// not found by a search, deleted; the daemon giving up on a card it could
// reclaim) and waits for the daemon to have had its chance to do it.

#include "faults.h"
#include "life_fixture.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace e2e;
using namespace e2e::life;

class HostileCard : public LifeTest {
protected:
    std::string card() const { return path("card"); }
    std::string card(const std::string& relative) const { return card() + "/" + relative; }

    // Creates the sparse file `image` of `size_bytes`, for a card image.
    void make_image_file(const std::string& image, uint64_t size_bytes)
    {
        int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << image << ": " << strerror(errno);
        int sized = ftruncate(fd, static_cast<off_t>(size_bytes));
        int cause = errno;
        close(fd);
        ASSERT_EQ(sized, 0) << image << ": " << strerror(cause);
    }

    // Formats the ext4 image `image` of `size_bytes` with every setting
    // given (and `features`, mkfs's -O, when not empty) and mounts it on
    // card(); a test edits it while unmounted and mounts it again with
    // mount_ext4_card().
    void make_ext4_card(const std::string& image, uint64_t size_bytes, const std::string& features = "")
    {
        E2E_FIND_TOOL(mkfs, "mkfs.ext4", "e2fsprogs");
        if (access("/dev/loop-control", F_OK) != 0)
            GTEST_SKIP() << "no /dev/loop-control: this kernel has no loop devices";
        ASSERT_NO_FATAL_FAILURE(make_image_file(image, size_bytes));
        std::vector<std::string> words = { mkfs, "-q", "-F", "-m", "5", "-b", "4096", "-I", "256", "-i", "16384" };
        if (!features.empty())
            words.insert(words.end(), { "-O", features });
        words.push_back(image);
        ASSERT_TRUE(run(words));
        ASSERT_NO_FATAL_FAILURE(make_dir(card()));
        ASSERT_NO_FATAL_FAILURE(mount_ext4_card(image));
    }

    void mount_ext4_card(const std::string& image)
    {
        E2E_FIND_TOOL(mount_tool, "mount", "mount");
        ASSERT_TRUE(run({ mount_tool, "-t", "ext4", "-o", "loop", image, card() }));
        own_mount(card());
    }
};

// What holds the directories the search must pass over: nothing but a
// marker on the ignore list (a recorder's hour directories, once their clips
// are gone), or nothing but an empty folder, which the search removes on its
// way, in a directory it has already left by then. Of the first, also more
// than the search's listing of a directory holds (some 14,000 such folders):
// its newer part must be read once the part held is passed over.
struct PassedOver {
    const char* name;
    bool marker;
    int count;
};

void PrintTo(const PassedOver& value, std::ostream* out)
{
    *out << value.name;
}

class HostileCardPassedOver : public HostileCard, public testing::WithParamInterface<PassedOver> {};

// The search passes over every one of 1,100 such directories (46 days of
// hours), or 20,000, to reach the young clip. Run as a service, the daemon has the usual
// soft limit of 1,024 descriptors; that must not make it give up.
TEST_P(HostileCardPassedOver, PassingOverMoreDirectoriesThanDescriptorsStillReachesTheOldestFile)
{
    constexpr int reserve = 5;
    const int hours = GetParam().count;
    E2E_REQUIRE(mount_tmpfs(card(), 20 * MB));
    for (int i = 0; i < hours; ++i) {
        char name[16];
        snprintf(name, sizeof name, "h%05d", i);
        if (GetParam().marker)
            E2E_REQUIRE(make_file(card(name) + "/.marker", 0));
        else
            E2E_REQUIRE(make_dir(card(name) + "/e", ago(100 * day)));
        E2E_REQUIRE(set_mtime(card(name), ago(90 * day) + i * 60));
    }
    E2E_REQUIRE(make_file(card("young/clip"), 3 * MB, ago(2 * day)));
    E2E_REQUIRE(set_mtime(card("young"), ago(day)));

    Daemon daemon(args(card(), reserve, { "-i", ".marker" }));
    ASSERT_TRUE(daemon.wait_for("Reserved space:", deadline));
    ASSERT_TRUE(set_limit(daemon.pid(), RLIMIT_NOFILE, 1024));
    // 3 MB free: the clip must go, and nothing else.
    E2E_REQUIRE(make_file(card("young/later"), 14 * MB, ago(60)));

    // (On failure the harness prints what the daemon said.) Going through
    // 20,000 directories takes some 15 s with the sanitizers on two busy
    // cores: that row gets more time.
    const double reach = hours > 10'000 ? 9 * deadline : 2 * deadline;
    ASSERT_TRUE(wait_until([&] { return !exists(card("young/clip")) || !daemon.running(); }, reach));
    EXPECT_TRUE(daemon.running());
    // The clip's line comes after the unlink: once it has been read, so has
    // everything printed before it, which a loaded machine may still leave
    // in the pipe when the clip is gone.
    EXPECT_TRUE(daemon.wait_for(deleted(reserve, card("young/clip")), deadline));
    EXPECT_EQ(daemon.count(search_error), 0u);
    EXPECT_EQ(daemon.count("Warning: Fail to chdir to"), 0u);
    EXPECT_FALSE(exists(card("young/clip")));
    EXPECT_TRUE(exists(card("young/later")));
    if (GetParam().marker) {
        EXPECT_TRUE(exists(card("h00000/.marker")));
        EXPECT_EQ(daemon.count("skip dir "), static_cast<size_t>(hours));
    } else {
        // Removed in directories long closed by then, every one of them.
        EXPECT_EQ(daemon.count("Delete empty dir e\n"), static_cast<size_t>(hours));
        EXPECT_FALSE(exists(card("h00000/e")));
        EXPECT_FALSE(exists(card("h01099/e")));
    }
}

INSTANTIATE_TEST_SUITE_P(HostileCards, HostileCardPassedOver,
    testing::Values(PassedOver { "markers", true, 1100 }, PassedOver { "empty_folders", false, 1100 },
        PassedOver { "markers_beyond_one_listing", true, 20000 }),
    [](const testing::TestParamInfo<PassedOver>& test) { return std::string(test.param.name); });

// Card A, a FUSE card (as exFAT cards are here), is being reclaimed when card
// B, FUSE as well, is mounted over the same slot: from then on the monitored
// directory is B's, and B is what the free space is measured on. The removal
// under way on A when B came (DCIM/a1, held up by faultfs; in a subdirectory,
// since a removal in the slot's top directory would hold up the mount) may
// complete; nothing else on A may go, and B's own oldest files are what
// meets B's shortage. FUSE file systems all report the file system ID 0, so
// that ID alone cannot tell the two cards apart.
TEST_F(HostileCard, CardMountedOverTheSlotMidPassEndsTheDeletionsOnTheCardBelow)
{
    constexpr int reserve = 5;
    const std::string back_a = path("back-a"), back_b = path("back-b"), slot = path("slot");
    E2E_REQUIRE(mount_tmpfs(back_a, 20 * MB));
    E2E_REQUIRE(mount_tmpfs(back_b, 20 * MB));
    for (const auto& [back, letter] : { std::pair { back_a, "a" }, std::pair { back_b, "b" } }) {
        for (int i = 1; i <= 4; ++i)
            E2E_REQUIRE(make_file(back + "/DCIM/" + letter + std::to_string(i), 2 * MB, ago((60 - i) * day)));
        E2E_REQUIRE(set_mtime(back + "/DCIM", ago(90 * day)));
        // 2 MB free: two of the card's 2 MB clips meet the reserve.
        E2E_REQUIRE(fill_to_free(back, back + "/young", 2 * MB + 16 * page));
        E2E_REQUIRE(set_mtime(back + "/young", ago(60)));
    }

    FaultFs card_a, card_b;
    E2E_REQUIRE(card_a.mount(back_a, slot, path("faultfs-a")));
    E2E_REQUIRE(card_a.set_rules("unlink block 30 path=/DCIM/a1\n"));
    Daemon daemon(args(slot, reserve));
    ASSERT_TRUE(card_a.wait_logged("blocked unlink /DCIM/a1", 1, deadline)) << daemon.out();
    E2E_REQUIRE(card_b.mount(back_b, slot, path("faultfs-b")));
    ASSERT_TRUE(exists(slot + "/DCIM/b1"));
    E2E_REQUIRE(card_a.set_rules(""));

    ASSERT_TRUE(wait_until(
        [&] {
            return !exists(back_a + "/DCIM/a2") || !exists(back_b + "/DCIM/b1") || !daemon.running();
        },
        deadline))
        << daemon.out();
    EXPECT_TRUE(exists(back_a + "/DCIM/a2")) << daemon.out();
    EXPECT_TRUE(exists(back_a + "/DCIM/a3"));
    EXPECT_TRUE(exists(back_a + "/young"));
    EXPECT_FALSE(exists(back_b + "/DCIM/b1")) << daemon.out();
    EXPECT_TRUE(daemon.running()) << daemon.out();
}

// a, b and c wait in the top directory, a the oldest; deleting a meets the
// reserve and leaves b and c pending. Before the next shortage, b is
// replaced: a new file is renamed over the name (a recorder reusing its
// names, a user saving a new copy). The new b is the newest file on the card
// and no search ever found it; the next shortage must be met by c.
TEST_F(HostileCard, PendingCandidateReplacedByANewFileOfTheSameNameIsNotDeleted)
{
    constexpr int reserve = 5;
    E2E_REQUIRE(mount_tmpfs(card(), 20 * MB));
    E2E_REQUIRE(make_file(card("a"), 3 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(card("b"), 3 * MB, ago(20 * day)));
    E2E_REQUIRE(make_file(card("c"), 3 * MB, ago(10 * day)));
    E2E_REQUIRE(make_file(card("z/fill"), 8 * MB, ago(2 * day)));
    E2E_REQUIRE(set_mtime(card("z"), ago(day)));
    ASSERT_EQ(free_mb(card()), 3u);

    Daemon daemon(args(card(), reserve));
    ASSERT_TRUE(daemon.wait_for(deleted(reserve, card("a")), deadline));
    E2E_REQUIRE(await_pass_end(daemon));
    ASSERT_EQ(free_mb(card()), 6u);

    // 5 MB free while both exist (no shortage), 8 MB once the new b is in place.
    E2E_REQUIRE(make_file(card("b.new"), 1 * MB));
    ASSERT_EQ(rename(card("b.new").c_str(), card("b").c_str()), 0) << strerror(errno);
    ASSERT_EQ(free_mb(card()), 8u);

    // Short again (4 MB free): deleting c gives 7.
    E2E_REQUIRE(make_file(card("z/more"), 4 * MB));
    ASSERT_TRUE(wait_until([&] { return !exists(card("b")) || !exists(card("c")); }, deadline)) << daemon.out();
    E2E_REQUIRE(await_whole_pass(daemon));
    EXPECT_TRUE(exists(card("b"))) << "the new b, never found by a search, was deleted:\n" << daemon.out();
    EXPECT_FALSE(exists(card("c"))) << daemon.out();
    stop(daemon);
}

// Where a link on the way to the monitored directory lies, and where it
// leads. The card is an ext4 image; "outside" and "run" are memory file
// systems of the device's own, outside short of space as well.
struct LinkCase {
    const char* name;
    std::string link;   // relative to the scratch directory
    std::string target; // the link's text
    std::string oldest; // the file to be deleted first, or "" for none at all
};

void PrintTo(const LinkCase& value, std::ostream* out)
{
    *out << value.name;
}

class HostileCardLink : public HostileCard, public testing::WithParamInterface<LinkCase> {};

// The daemon is set to watch a directory through the link. A link on the
// card is the card's content, not the administrator's setting: it may lead
// elsewhere on the card, but not off it (to another file system, the root
// file system included), or the daemon reclaims a tree that is not the
// card's. That is said once, and nothing is deleted. A link on the device's
// own file systems (the root or a memory file system) is followed wherever it
// leads, as the administrator set it up.
TEST_P(HostileCardLink, LinkOnTheWayToTheMonitoredDirectory)
{
    constexpr int reserve = 5;
    const LinkCase& c = GetParam();
    const std::string outside = path("outside");
    mount_ext4_image(card(), 32 * MB);
    if (IsSkipped() || HasFatalFailure())
        return;
    E2E_REQUIRE(mount_tmpfs(outside, 20 * MB));
    E2E_REQUIRE(mount_tmpfs(path("run"), 1 * MB));
    for (const std::string& dir : { outside, card("real") }) {
        E2E_REQUIRE(make_file(dir + "/old", 3 * MB, ago(30 * day)));
        E2E_REQUIRE(fill_to_free(dir, dir + "/young", 2 * MB));
        E2E_REQUIRE(set_mtime(dir + "/young", ago(day)));
    }
    ASSERT_EQ(symlink(c.target.c_str(), path(c.link).c_str()), 0) << strerror(errno);

    Daemon daemon(args(path(c.link), reserve));
    const std::string refused
        = "A link on the way to " + path(c.link) + " leads off its file system, nothing is deleted\n";
    if (c.oldest.empty()) {
        ASSERT_TRUE(daemon.wait_for(refused, deadline));
        // Two passes later it has still deleted nothing, nor said it again.
        E2E_REQUIRE(await_whole_pass(daemon));
        E2E_REQUIRE(await_whole_pass(daemon));
        EXPECT_EQ(daemon.count(refused), 1u) << daemon.out();
        EXPECT_TRUE(reported_deletions(daemon.out()).empty()) << daemon.out();
        EXPECT_TRUE(daemon.running());
    } else {
        ASSERT_TRUE(daemon.wait_for(deleted(reserve, path(c.link) + "/old"), deadline)) << daemon.out();
        EXPECT_FALSE(exists(path(c.oldest)));
        EXPECT_EQ(daemon.count(refused), 0u);
    }
    EXPECT_EQ(exists(outside + "/old"), c.oldest != "outside/old");
    EXPECT_EQ(exists(card("real/old")), c.oldest != "card/real/old");
    stop(daemon);
}

INSTANTIATE_TEST_SUITE_P(HostileCards, HostileCardLink,
    testing::Values(
        LinkCase { "on_the_card_off_it", "card/DCIM", "../outside", "" },
        LinkCase { "on_the_card_within_it", "card/DCIM", "real", "card/real/old" },
        LinkCase { "on_the_device_to_the_card", "run/card", "../card/real", "card/real/old" },
        LinkCase { "on_the_device_elsewhere", "run/data", "../outside", "outside/old" }),
    [](const testing::TestParamInfo<LinkCase>& test) { return std::string(test.param.name); });

// Times far from now, as a card with a corrupted or a mis-set clock may hold
// them: a folder from 2300 or from 1600 (beyond what a count of nanoseconds
// in 64 bits reaches, either way). tmpfs keeps such times as they are. The
// folder is the card's only entry, so the search goes into it, and the
// oldest clip there must go as on any other card.
struct FarTime {
    const char* name;
    time_t when;
};

void PrintTo(const FarTime& value, std::ostream* out)
{
    *out << value.name;
}

class HostileCardFarTime : public HostileCard, public testing::WithParamInterface<FarTime> {};

TEST_P(HostileCardFarTime, FolderWithATimeFarFromNowIsReclaimedLikeAnyOther)
{
    constexpr int reserve = 5;
    E2E_REQUIRE(mount_tmpfs(card(), 16 * MB));
    E2E_REQUIRE(make_file(card("d/a"), 3 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(card("d/b"), 3 * MB, ago(20 * day)));
    E2E_REQUIRE(fill_to_free(card(), card("d/zz"), 3 * MB));
    E2E_REQUIRE(set_mtime(card("d"), GetParam().when));

    Daemon daemon(args(card(), reserve));
    ASSERT_TRUE(daemon.wait_for(deleted(reserve, card("d/a")), deadline)) << daemon.out();
    E2E_REQUIRE(await_whole_pass(daemon));
    stop(daemon);
    EXPECT_EQ(file_lines(daemon.out()), (std::vector<std::string> { deleted(reserve, card("d/a")) }));
    EXPECT_TRUE(exists(card("d/b")));
}

INSTANTIATE_TEST_SUITE_P(HostileCards, HostileCardFarTime,
    testing::Values(FarTime { "year_2300", 10413792000 }, FarTime { "year_1600", -11676096000 }),
    case_name<FarTime>);

// How the batch's directory leaves the monitored tree while the daemon
// deletes in it: moved to a sibling of the monitored directory (a user
// keeping the day's clips), or swapped with a directory there in one step.
struct MoveOut {
    const char* name;
    unsigned flags; // for renameat2
};

void PrintTo(const MoveOut& value, std::ostream* out)
{
    *out << value.name;
}

class HostileCardMoveOut : public HostileCard, public testing::WithParamInterface<MoveOut> { };

// The card (a FUSE card, faultfs over a tmpfs) holds the monitored directory
// watched and, beside it, keep, which is not monitored. The batch is
// watched/old: f1, f2, f3, and all three must go to meet the reserve. The
// removal of f1 is held up; once it is let go, the daemon's next look at
// watched is held up in turn, so that old is moved out of the tree between
// two removals of the batch. From then on f2 and f3 lie outside the
// monitored tree and must stay; the files still in the tree (watched/next)
// meet the shortage instead.
TEST_P(HostileCardMoveOut, BatchDirectoryMovedOutOfTheTreeMidPassIsNotDeletedFrom)
{
    constexpr int reserve = 6;
    const std::string back = path("back"), slot = path("slot");
    E2E_REQUIRE(mount_tmpfs(back, 24 * MB));
    for (int i = 1; i <= 3; ++i)
        E2E_REQUIRE(make_file(back + "/watched/old/f" + std::to_string(i), 2 * MB, ago((40 - i) * day)));
    for (int i = 1; i <= 3; ++i)
        E2E_REQUIRE(make_file(back + "/watched/next/g" + std::to_string(i), 2 * MB, ago((30 - i) * day)));
    E2E_REQUIRE(make_file(back + "/keep/mine", 1 * MB, ago(50 * day)));
    E2E_REQUIRE(make_dir(back + "/keep/swapped", ago(45 * day)));
    E2E_REQUIRE(set_mtime(back + "/watched/old", ago(35 * day)));
    E2E_REQUIRE(set_mtime(back + "/watched/next", ago(25 * day)));
    // 1 MB free: three 2 MB files meet the reserve.
    E2E_REQUIRE(fill_to_free(back, back + "/watched/young", 1 * MB + 16 * page));
    E2E_REQUIRE(set_mtime(back + "/watched/young", ago(60)));

    FaultFs card;
    E2E_REQUIRE(card.mount(back, slot, path("faultfs")));
    E2E_REQUIRE(card.set_rules("unlink block 30 path=/watched/old/f1\n"));
    Daemon daemon(args(slot + "/watched", reserve));
    ASSERT_TRUE(card.wait_logged("blocked unlink /watched/old/f1", 1, deadline)) << daemon.out();
    // Lifting the first rule lets the removal of f1 complete.
    E2E_REQUIRE(card.set_rules("getattr block 30 path=/watched pid=" + std::to_string(daemon.pid()) + "\n"));
    ASSERT_TRUE(card.wait_logged("blocked getattr /watched", 1, deadline)) << daemon.out();
    ASSERT_FALSE(exists(back + "/watched/old/f1"));
    const std::string from = slot + "/watched/old";
    const std::string to = slot + (GetParam().flags ? "/keep/swapped" : "/keep/old");
    ASSERT_EQ(renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), GetParam().flags), 0)
        << strerror(errno);
    const std::string moved = back + (GetParam().flags ? "/keep/swapped" : "/keep/old");
    ASSERT_TRUE(exists(moved + "/f2"));
    E2E_REQUIRE(card.set_rules(""));

    ASSERT_TRUE(wait_until(
        [&] { return !exists(moved + "/f2") || !exists(back + "/watched/next/g1") || !daemon.running(); },
        deadline))
        << daemon.out();
    E2E_REQUIRE(await_whole_pass(daemon));
    EXPECT_TRUE(exists(moved + "/f2")) << "deleted outside the monitored tree:\n" << daemon.out();
    EXPECT_TRUE(exists(moved + "/f3")) << daemon.out();
    EXPECT_TRUE(exists(back + "/keep/mine"));
    EXPECT_FALSE(exists(back + "/watched/next/g1")) << daemon.out();
    EXPECT_TRUE(daemon.running()) << daemon.out();
    stop(daemon);
}

INSTANTIATE_TEST_SUITE_P(HostileCards, HostileCardMoveOut,
    testing::Values(
        MoveOut { "renamed_to_a_sibling", 0 }, MoveOut { "exchanged_with_a_sibling", RENAME_EXCHANGE }),
    case_name<MoveOut>);

// What leaves the monitored tree of a tmpfs card between two removals of a
// batch: the batch's directory (moved into keep, beside the monitored
// directory, with or without a link to its new place left behind; or moved
// there through the card's own mount while the daemon watches a bind mount
// of the monitored directory), or the monitored directory itself (renamed
// to gone, and another directory of the card, spare, renamed into its
// place). Unlike a FUSE card, a tmpfs has an ID of its own, the same before
// and after.
enum class Leaves { batch, batch_link_left, batch_under_bind_mount, monitored };

struct LeftTree {
    const char* name;
    Leaves leaves;
};

void PrintTo(const LeftTree& value, std::ostream* out)
{
    *out << value.name;
}

class HostileCardLeftTree : public HostileCard, public testing::WithParamInterface<LeftTree> { };

// The batch is watched/old: f1, f2, f3, and f1 and f2 must go to meet the
// reserve. strace holds the daemon at the end of the removal of f1, while
// the tree is changed; once it lets go, f2 lies outside the monitored tree
// and must stay, and the shortage is met by what the monitored directory
// holds now.
TEST_P(HostileCardLeftTree, FilesThatLeftTheMonitoredTreeMidPassAreNotDeleted)
{
    constexpr int reserve = 4;
    const Leaves leaves = GetParam().leaves;
    E2E_REQUIRE(mount_tmpfs(card(), 24 * MB));
    for (int i = 1; i <= 3; ++i)
        E2E_REQUIRE(make_file(card("watched/old/f" + std::to_string(i)), 2 * MB, ago((40 - i) * day)));
    E2E_REQUIRE(make_file(card("watched/next/g1"), 2 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(card("spare/s1"), 2 * MB, ago(30 * day)));
    E2E_REQUIRE(make_dir(card("keep"), ago(45 * day)));
    E2E_REQUIRE(set_mtime(card("watched/old"), ago(35 * day)));
    E2E_REQUIRE(set_mtime(card("watched/next"), ago(25 * day)));
    E2E_REQUIRE(fill_to_free(card(), card("watched/young"), 8 * MB));
    E2E_REQUIRE(set_mtime(card("watched/young"), ago(60)));

    // Through a bind mount the monitored directory is the root of a mount.
    std::string monitored = card("watched");
    if (leaves == Leaves::batch_under_bind_mount) {
        monitored = path("slot");
        E2E_REQUIRE(bind(card("watched"), monitored));
    }
    Daemon daemon(args(monitored, reserve));
    ASSERT_TRUE(daemon.wait_for("Reserved space:", deadline));
    Tracer tracer(daemon.pid(),
        { "-e", "trace=unlinkat", "-e", "inject=unlinkat:delay_exit=60000000:when=1", "-P", monitored + "/old" });
    ASSERT_TRUE(tracer.attached());
    // 1 MB free: f1 and f2 meet the reserve.
    E2E_REQUIRE(make_file(card("filler"), 7 * MB));
    ASSERT_TRUE(wait_until([&] { return !exists(card("watched/old/f1")); }, deadline)) << daemon.out();
    std::string moved, in_tree;
    if (leaves == Leaves::monitored) {
        ASSERT_EQ(rename(card("watched").c_str(), card("gone").c_str()), 0) << strerror(errno);
        ASSERT_EQ(rename(card("spare").c_str(), card("watched").c_str()), 0) << strerror(errno);
        moved = card("gone/old");
        in_tree = card("watched/s1");
    } else {
        ASSERT_EQ(rename(card("watched/old").c_str(), card("keep/old").c_str()), 0) << strerror(errno);
        if (leaves == Leaves::batch_link_left) {
            ASSERT_EQ(symlink("../keep/old", card("watched/old").c_str()), 0) << strerror(errno);
        }
        moved = card("keep/old");
        in_tree = card("watched/next/g1");
    }
    tracer.detach();

    ASSERT_TRUE(
        wait_until([&] { return !exists(moved + "/f2") || !exists(in_tree) || !daemon.running(); }, deadline))
        << daemon.out();
    E2E_REQUIRE(await_whole_pass(daemon));
    EXPECT_TRUE(exists(moved + "/f2")) << "deleted outside the monitored tree:\n" << daemon.out();
    EXPECT_FALSE(exists(in_tree)) << daemon.out();
    EXPECT_TRUE(daemon.running()) << daemon.out();
    stop(daemon);
}

INSTANTIATE_TEST_SUITE_P(HostileCards, HostileCardLeftTree,
    testing::Values(LeftTree { "batch_directory", Leaves::batch },
        LeftTree { "batch_directory_with_a_link_left", Leaves::batch_link_left },
        LeftTree { "batch_directory_below_a_bind_mount", Leaves::batch_under_bind_mount },
        LeftTree { "monitored_directory", Leaves::monitored }),
    case_name<LeftTree>);

// The batch is watched/2026/01: f1, f2, f3, and f1 and f2 must go to meet
// the reserve. Between the removals of f1 and f2 the user moves the whole
// year into keep, beside the monitored directory, and leaves a link to it
// where it was, so that the recorder's old paths still lead there: the
// batch's own directory is no link, but its path now leads through one, out
// of the tree. f2 lies outside the monitored tree and must stay (as when a
// link is left in the batch's own place); the shortage is met by what the
// monitored directory holds now.
TEST_F(HostileCard, BatchDirectoryWhosePathNowLeadsThroughALinkIsNotDeletedFrom)
{
    constexpr int reserve = 4;
    E2E_REQUIRE(mount_tmpfs(card(), 24 * MB));
    for (int i = 1; i <= 3; ++i)
        E2E_REQUIRE(make_file(card("watched/2026/01/f" + std::to_string(i)), 2 * MB, ago((40 - i) * day)));
    E2E_REQUIRE(make_file(card("watched/next/g1"), 2 * MB, ago(30 * day)));
    E2E_REQUIRE(make_dir(card("keep"), ago(45 * day)));
    E2E_REQUIRE(set_mtime(card("watched/2026/01"), ago(35 * day)));
    E2E_REQUIRE(set_mtime(card("watched/2026"), ago(35 * day)));
    E2E_REQUIRE(set_mtime(card("watched/next"), ago(25 * day)));
    E2E_REQUIRE(fill_to_free(card(), card("watched/young"), 8 * MB));
    E2E_REQUIRE(set_mtime(card("watched/young"), ago(60)));

    Daemon daemon(args(card("watched"), reserve));
    ASSERT_TRUE(daemon.wait_for("Reserved space:", deadline));
    Tracer tracer(daemon.pid(),
        { "-e", "trace=unlinkat", "-e", "inject=unlinkat:delay_exit=60000000:when=1", "-P",
            card("watched/2026/01") });
    ASSERT_TRUE(tracer.attached());
    // 1 MB free: f1 and f2 meet the reserve.
    E2E_REQUIRE(make_file(card("filler"), 7 * MB));
    ASSERT_TRUE(wait_until([&] { return !exists(card("watched/2026/01/f1")); }, deadline)) << daemon.out();
    ASSERT_EQ(rename(card("watched/2026").c_str(), card("keep/2026").c_str()), 0) << strerror(errno);
    ASSERT_EQ(symlink("../keep/2026", card("watched/2026").c_str()), 0) << strerror(errno);
    tracer.detach();

    const std::string moved = card("keep/2026/01");
    ASSERT_TRUE(wait_until(
        [&] { return !exists(moved + "/f2") || !exists(card("watched/next/g1")) || !daemon.running(); }, deadline))
        << daemon.out();
    E2E_REQUIRE(await_whole_pass(daemon));
    EXPECT_TRUE(exists(moved + "/f2")) << "deleted outside the monitored tree:\n" << daemon.out();
    EXPECT_FALSE(exists(card("watched/next/g1"))) << daemon.out();
    EXPECT_TRUE(daemon.running()) << daemon.out();
    stop(daemon);
}

// Renames the file `from` in the top directory of the unmounted exFAT image
// `image` to `to`, of the same length, writing the directory entries the way
// a card's own driver would (the name's hash, the entry set's checksum), but
// without looking whether `to` is taken already: a crafted card.
testing::AssertionResult rename_in_exfat_top(
    const std::string& image, const std::string& from, const std::string& to)
{
    if (from.size() != to.size())
        return testing::AssertionFailure() << "names of different lengths";
    int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return testing::AssertionFailure() << image << ": " << strerror(errno);
    uint8_t boot[512];
    if (pread(fd, boot, sizeof boot, 0) != static_cast<ssize_t>(sizeof boot)) {
        close(fd);
        return testing::AssertionFailure() << "read the boot sector of " << image;
    }
    auto u32 = [&](size_t at) {
        return uint32_t(boot[at]) | uint32_t(boot[at + 1]) << 8 | uint32_t(boot[at + 2]) << 16
            | uint32_t(boot[at + 3]) << 24;
    };
    const uint64_t sector = uint64_t { 1 } << boot[108], cluster = sector << boot[109];
    const uint64_t top = u32(88) * sector + (u32(96) - 2) * cluster;
    std::vector<uint8_t> dir(cluster);
    if (pread(fd, dir.data(), dir.size(), static_cast<off_t>(top)) != static_cast<ssize_t>(dir.size())) {
        close(fd);
        return testing::AssertionFailure() << "read the top directory of " << image;
    }
    auto rotate_add
        = [](uint16_t sum, uint8_t byte) { return static_cast<uint16_t>(((sum << 15) | (sum >> 1)) + byte); };
    bool renamed = false;
    for (size_t at = 0; at + 96 <= dir.size() && !renamed;) {
        if (dir[at] != 0x85) { // not a file's entry set
            at += 32;
            continue;
        }
        const size_t entries = 1 + dir[at + 1];
        std::string name;
        for (size_t i = 0; i < dir[at + 32 + 3]; ++i)
            name += static_cast<char>(dir[at + 64 + 2 + 2 * (i % 15) + 32 * (i / 15)]);
        if (name == from && from.size() <= 15) {
            uint16_t hash = 0;
            for (size_t i = 0; i < to.size(); ++i) {
                dir[at + 64 + 2 + 2 * i] = static_cast<uint8_t>(to[i]);
                hash = rotate_add(rotate_add(hash, static_cast<uint8_t>(toupper(to[i]))), 0);
            }
            dir[at + 32 + 4] = static_cast<uint8_t>(hash);
            dir[at + 32 + 5] = static_cast<uint8_t>(hash >> 8);
            uint16_t sum = 0;
            for (size_t i = 0; i < 32 * entries; ++i)
                if (i != 2 && i != 3)
                    sum = rotate_add(sum, dir[at + i]);
            dir[at + 2] = static_cast<uint8_t>(sum);
            dir[at + 3] = static_cast<uint8_t>(sum >> 8);
            renamed = true;
        }
        at += 32 * entries;
    }
    bool written = renamed
        && pwrite(fd, dir.data(), dir.size(), static_cast<off_t>(top)) == static_cast<ssize_t>(dir.size());
    close(fd);
    if (!renamed)
        return testing::AssertionFailure() << from << " not found in the top directory of " << image;
    if (!written)
        return testing::AssertionFailure() << "write the top directory of " << image;
    return testing::AssertionSuccess();
}

// An exFAT card names its files without regard to case, so it cannot hold
// both keep.txt and KEEP.TXT; a crafted one does, keep.txt first. Its driver
// finds keep.txt for either name: the listing shows both, but what KEEP.TXT
// opens, reads and removes is keep.txt, which is on the ignore list. The
// ignored file must stay, whatever becomes of the name that stands for it;
// the shortage is met by the card's other files.
TEST_F(HostileCard, NameThatStandsForAnIgnoredFileOnACraftedExfatCardDoesNotRemoveIt)
{
    constexpr int reserve = 2;
    E2E_FIND_TOOL(mkfs, "mkfs.exfat", "exfatprogs");
    const std::string image = path("twins.exfat");
    E2E_REQUIRE(make_image_file(image, 32 * MB));
    ASSERT_TRUE(run({ mkfs, image }));
    E2E_REQUIRE(mount_exfat_file(card(), image));
    if (IsSkipped())
        return;
    E2E_REQUIRE(make_file(card("keep.txt"), 2 * MB, ago(40 * day)));
    E2E_REQUIRE(make_file(card("KEEQ.TXT"), 2 * MB, ago(35 * day)));
    E2E_REQUIRE(make_file(card("clip1"), 2 * MB, ago(20 * day)));
    E2E_REQUIRE(make_file(card("clip2"), 2 * MB, ago(10 * day)));
    // 1 MB free: one 2 MB file meets the reserve.
    E2E_REQUIRE(fill_to_free(card(), card("young"), 1 * MB));
    E2E_REQUIRE(unmount(card()));
    ASSERT_TRUE(rename_in_exfat_top(image, "KEEQ.TXT", "KEEP.TXT"));
    E2E_REQUIRE(mount_exfat_file(card(), image));
    const std::vector<std::string> crafted = list_tree(card());
    ASSERT_EQ(std::count(crafted.begin(), crafted.end(), "keep.txt"), 1);
    ASSERT_EQ(std::count(crafted.begin(), crafted.end(), "KEEP.TXT"), 1);

    Daemon daemon(args(card(), reserve, { "-i", "keep.txt" }));
    ASSERT_TRUE(daemon.wait_for("Free space is smaller than", deadline)) << daemon.out();
    E2E_REQUIRE(await_whole_pass(daemon));
    const std::vector<std::string> after = list_tree(card());
    EXPECT_EQ(std::count(after.begin(), after.end(), "keep.txt"), 1) << "the ignored file was removed:\n"
                                                                     << daemon.out();
    EXPECT_TRUE(daemon.running()) << daemon.out();
    stop(daemon);
}

// A directory entry whose name holds a '/' ("../keep/victim"), as a crafted
// card has it: this kernel ends the listing there with EIO, as every kernel
// since 5.4 does; an older one hands the name over, played here by a library
// preloaded into the daemon. Through such a name a status read and a
// removal in the monitored directory would reach a file on the card outside
// it. On both, nothing outside may go, and the daemon must say what this
// kernel makes it say: the directory cannot be listed.
struct SlashName {
    const char* name;
    bool preloaded; // the older kernel, played; otherwise an edited ext4 image
};

void PrintTo(const SlashName& value, std::ostream* out)
{
    *out << value.name;
}

class HostileCardSlashName : public HostileCard, public testing::WithParamInterface<SlashName> {};

TEST_P(HostileCardSlashName, NameHoldingASlashRemovesNothingOutsideTheTree)
{
    constexpr int reserve = 3;
    const std::string placeholder = "zQzQzQzQzQzQzQ";
    const std::string crafted = "../keep/victim";
    ASSERT_EQ(placeholder.size(), crafted.size());

    const std::string image = path("slash.ext4");
    // Without directory checksums and indexes, so that an edited name is read
    // as it stands.
    E2E_REQUIRE(make_ext4_card(image, 16 * MB, "^metadata_csum,^dir_index"));
    E2E_REQUIRE(make_file(card("keep/victim"), 1 * MB, ago(60 * day)));
    E2E_REQUIRE(make_file(card("rec/" + placeholder), 1 * MB, ago(40 * day)));
    E2E_REQUIRE(make_file(card("rec/clip"), 1 * MB, ago(30 * day)));
    E2E_REQUIRE(fill_to_free(card(), card("young"), 2 * MB));

    DaemonOptions options;
    if (GetParam().preloaded) {
        options.env = { { "LD_PRELOAD", ROOMWARDEN_UNCHECKED_NAMES }, { "UNCHECKED_NAME_FROM", placeholder },
                        { "UNCHECKED_NAME_TO", crafted } };
        // The sanitizers' runtime need not be the first library loaded.
        if (ROOMWARDEN_SANITIZED) {
            const char* asan = getenv("ASAN_OPTIONS");
            options.env.push_back({ "ASAN_OPTIONS",
                                    std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "")
                                        + "verify_asan_link_order=0" });
        }
    } else {
        ASSERT_TRUE(try_unmount(card()));
        std::string bytes = read_text(image);
        size_t edited = 0;
        for (size_t at = bytes.find(placeholder); at != std::string::npos; at = bytes.find(placeholder, at)) {
            bytes.replace(at, crafted.size(), crafted);
            ++edited;
        }
        ASSERT_GT(edited, 0u) << placeholder << " is not in " << image;
        E2E_REQUIRE(write_text(image, bytes));
        E2E_REQUIRE(mount_ext4_card(image));
    }

    Daemon daemon(args(card("rec"), reserve), options);
    ASSERT_EQ(daemon.wait_exit(deadline), exited(0)) << daemon.out();
    EXPECT_TRUE(exists(card("keep/victim"))) << daemon.out();
    EXPECT_EQ(daemon.out(),
              summary(card("rec"), reserve) + "Scan directory '" + card("rec") + "' error\n" + search_error);
    EXPECT_TRUE(exists(card("rec/clip")));
}

INSTANTIATE_TEST_SUITE_P(HostileCards, HostileCardSlashName,
    testing::Values(SlashName { "read_by_this_kernel", false }, SlashName { "handed_over_unchecked", true }),
    [](const testing::TestParamInfo<SlashName>& test) { return std::string(test.param.name); });

// A crafted ext4 card whose DCIM/x is a second name of the directory keep
// (a directory entry written by hand: the card's own driver never links a
// directory twice; debugfs does). The kernel follows it: DCIM/x/victim is
// keep/victim. keep is not in the monitored tree, or it is on the ignore
// list: either way its files must stay, as if DCIM/x were a bind mount of
// keep, and the shortage is met by the tree's own clip. An empty keep must
// stay a directory: removed through DCIM/x as an empty folder, it would be
// freed while keep still names it (a card that then needs checking).
struct LinkedDir {
    const char* name;
    bool ignored; // the card's top is monitored, keep ignored; else DCIM is monitored
    bool empty = false; // keep holds nothing
};

void PrintTo(const LinkedDir& value, std::ostream* out)
{
    *out << value.name;
}

class HostileCardLinkedDir : public HostileCard, public testing::WithParamInterface<LinkedDir> {};

TEST_P(HostileCardLinkedDir, SecondNameOfADirectoryOutsideTheTreeRemovesNothingThere)
{
    constexpr int reserve = 3;
    E2E_FIND_TOOL(debugfs, "debugfs", "e2fsprogs");
    const std::string image = path("linked.ext4");
    E2E_REQUIRE(make_ext4_card(image, 16 * MB));
    ASSERT_EQ(rmdir(card("lost+found").c_str()), 0) << strerror(errno);
    const LinkedDir& row = GetParam();
    if (row.empty) {
        E2E_REQUIRE(make_dir(card("keep")));
    } else {
        E2E_REQUIRE(make_file(card("keep/victim"), 1 * MB, ago(60 * day)));
    }
    E2E_REQUIRE(set_mtime(card("keep"), ago(90 * day)));
    E2E_REQUIRE(make_file(card("DCIM/clip"), 1 * MB, ago(30 * day)));
    E2E_REQUIRE(fill_to_free(card(), card("DCIM/young"), 2 * MB));
    E2E_REQUIRE(set_mtime(card("DCIM/young"), ago(60)));
    E2E_REQUIRE(set_mtime(card("DCIM"), ago(40 * day)));
    ASSERT_TRUE(try_unmount(card()));
    ASSERT_TRUE(run({ debugfs, "-w", "-R", "link keep DCIM/x", image }));
    E2E_REQUIRE(mount_ext4_card(image));
    ASSERT_TRUE(exists(card(row.empty ? "DCIM/x/." : "DCIM/x/victim")))
        << "the kernel does not follow the second name";

    const std::string monitored = row.ignored ? card() : card("DCIM");
    const std::string kept = card(row.empty ? "keep/." : "keep/victim");
    Daemon daemon(args(monitored, reserve, row.ignored ? std::vector<std::string> { "-i", "keep" }
                                                       : std::vector<std::string> {}));
    ASSERT_TRUE(wait_until([&] { return !exists(kept) || !exists(card("DCIM/clip")); }, deadline)) << daemon.out();
    E2E_REQUIRE(await_whole_pass(daemon));
    EXPECT_TRUE(exists(kept)) << "removed through the second name:\n" << daemon.out();
    EXPECT_FALSE(exists(card("DCIM/clip"))) << daemon.out();
    EXPECT_TRUE(daemon.running()) << daemon.out();
    stop(daemon);
}

INSTANTIATE_TEST_SUITE_P(HostileCards, HostileCardLinkedDir,
    testing::Values(LinkedDir { "outside_the_monitored_directory", false }, LinkedDir { "ignored", true },
        LinkedDir { "ignored_and_empty", true, true }),
    [](const testing::TestParamInfo<LinkedDir>& test) { return std::string(test.param.name); });

} // namespace
