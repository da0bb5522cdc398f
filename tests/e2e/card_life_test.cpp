// End-to-end tests of the cases a card meets in a device's life, beyond an
// ordinary tree: a card swapped in its slot while candidates are pending,
// bind mounts inside the tree, a card gone read-only, kernels and sandboxes
// without openat2, hostile names, long working directories and paths, an
// unreadable subdirectory, a file system that reports no size, a card of
// several TiB, and a card that must unmount between passes.
//
// The cards are tmpfs (page-exact: every test knows how many files must go)
// or ext4 images; the ages are set with utimensat, days apart. Where a test
// shows that something did NOT happen, it waits for a later pass of the
// daemon to have run (a rewrite of the configuration file, announced at the
// next poll, which comes only after a pass).

#include "life_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <tuple>

namespace {

using namespace e2e;
using namespace e2e::life;
using e2e::life::PrintTo; // found by argument-dependent lookup for the rows here
using Clock = std::chrono::steady_clock;

void remount(const std::string& dir, unsigned long flags)
{
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | flags, nullptr), 0)
        << "remount " << dir << ": " << strerror(errno);
}

class CardLife : public LifeTest {
protected:
    std::string card() const { return path("card"); }
    std::string card(const std::string& relative) const { return card() + "/" + relative; }
    std::string dcim() const { return card("DCIM"); }
    std::string dcim(const std::string& relative) const { return dcim() + "/" + relative; }
};

// ---- A card swapped in its slot --------------------------------------------

enum class Slot {
    two_tmpfs, // another file system: another device number
    reformatted_loop, // the same loop device formatted again: the same device
                      // and root inode; the mount (and the new UUID) differ
    reformatted_exfat, // likewise as exFAT, through its FUSE driver: the same
                       // device, root inode and file system ID (FUSE gives 0);
                       // only the mount differs
};

struct SwapRow {
    const char* name;
    Slot slot;
    // How the daemon's statx answers (DaemonOptions::statx_as): "" as this
    // kernel's; "no-mount" as one before 5.8, which tells no mount ID.
    const char* statx_as = "";
};

// The loop device attached by the test itself, so that the same device can
// be formatted again for the second card; detached when the test ends (at
// the latest with the last unmount, when something still holds it).
struct LoopDevice {
    std::string device;
    ~LoopDevice()
    {
        if (!device.empty())
            (void)run({ "losetup", "-d", device });
    }
};

// Cards in one slot: a loop device of the test's own, formatted anew for
// each card.
class CardLifeSlot : public CardLife {
protected:
    void attach_loop(LoopDevice& loop, uint64_t size_bytes)
    {
        E2E_FIND_TOOL(losetup, "losetup", "mount");
        if (access("/dev/loop-control", F_OK) != 0)
            GTEST_SKIP() << "no /dev/loop-control: this kernel has no loop devices";
        const std::string image = path("card.img");
        int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << image << ": " << strerror(errno);
        int sized = ftruncate(fd, static_cast<off_t>(size_bytes));
        close(fd);
        ASSERT_EQ(sized, 0) << image << ": " << strerror(errno);
        std::string printed;
        ASSERT_TRUE(run_capturing({ losetup, "--find", "--show", image }, printed));
        printed.erase(printed.find_last_not_of(" \n") + 1);
        ASSERT_EQ(printed.rfind("/dev/loop", 0), 0u) << "losetup printed: " << printed;
        loop.device = printed;
    }

    // Formats the device afresh with every setting given (the host's
    // mke2fs.conf must not decide), as the harness does for its images. The
    // top directory gets one fixed creation time: mkfs stamps whole seconds,
    // so two formats within a second agree anyway, and whether the cards
    // can be told apart by it must not depend on the second each falls in.
    void format_ext4(const std::string& device)
    {
        E2E_FIND_TOOL(mkfs, "mkfs.ext4", "e2fsprogs");
        E2E_FIND_TOOL(debugfs, "debugfs", "e2fsprogs");
        ASSERT_TRUE(run({ mkfs, "-q", "-F", "-m", "5", "-b", "4096", "-I", "256", "-i", "16384", device }));
        ASSERT_TRUE(run({ debugfs, "-w", "-R", "set_inode_field <2> crtime 20250101000000", device }));
    }

    // Mounts the device on `dir`; the card's lost+found, an empty directory
    // the daemon would remove, goes first.
    void mount_ext4(const std::string& device, const std::string& dir)
    {
        ASSERT_EQ(mount(device.c_str(), dir.c_str(), "ext4", 0, nullptr), 0)
            << "mount " << device << " on " << dir << ": " << strerror(errno);
        own_mount(dir);
        ASSERT_EQ(rmdir((dir + "/lost+found").c_str()), 0) << strerror(errno);
    }

    void format_exfat(const std::string& device)
    {
        E2E_FIND_TOOL(mkfs, "mkfs.exfat", "exfatprogs");
        ASSERT_TRUE(run({ mkfs, device }));
    }

    // Mounts the exFAT device on `dir` through its FUSE driver, which ends
    // when the card is unmounted (wait_driver_gone).
    void mount_exfat(const std::string& device, const std::string& dir)
    {
        E2E_FIND_TOOL(driver, "mount.exfat-fuse", "exfat-fuse");
        if (access("/dev/fuse", F_OK) != 0)
            GTEST_SKIP() << "no /dev/fuse: load the fuse module";
        std::string error;
        const std::string log = path("exfat-" + std::to_string(drivers_.size()) + ".log");
        pid_t keeper = start_fuse_driver({ driver, "-d", device, dir }, log, error);
        ASSERT_GT(keeper, 0) << error;
        drivers_.push_back(keeper);
        constexpr long fuse_super_magic = 0x65735546;
        ASSERT_TRUE(wait_until([&] { return fs_type(dir) == fuse_super_magic || has_ended(keeper); }, deadline)
            && fs_type(dir) == fuse_super_magic)
            << driver << " did not mount " << device << " on " << dir;
        own_mount(dir);
    }

    // Waits until the FUSE drivers of the cards unmounted so far have let
    // go of their devices.
    void wait_driver_gone()
    {
        for (pid_t keeper : drivers_)
            ASSERT_TRUE(wait_until([&] { return has_ended(keeper); }, deadline)) << "a FUSE driver stays";
    }

    void format_and_mount(Slot slot, const std::string& device, const std::string& dir)
    {
        if (slot == Slot::reformatted_exfat) {
            ASSERT_NO_FATAL_FAILURE(format_exfat(device));
            ASSERT_NO_FATAL_FAILURE(mount_exfat(device, dir));
        } else {
            ASSERT_NO_FATAL_FAILURE(format_ext4(device));
            ASSERT_NO_FATAL_FAILURE(mount_ext4(device, dir));
        }
    }

private:
    std::vector<pid_t> drivers_;
};

class CardLifeSwap : public CardLifeSlot, public testing::WithParamInterface<SwapRow> { };

// Card A holds big, f1 and f2, oldest first; deleting big meets the reserve
// and leaves f1 and f2 pending. A is pulled, and card B, filled aside, is put
// in the same slot: an old o1, o2, o3 and a file named f2 that is B's newest.
// B's first shortage must be met from B's own oldest files: f2 of B is never
// touched while older files remain, and f1, which B never had, is never
// reported. The monitored directory is the slot itself, so it exists
// throughout; between the cards it lies on a roomy tmpfs, with no shortage.
// On the reformatted loop device both cards' tops have the same device and
// inode numbers and creation time: the mount, and the new file system's
// identity (its UUID), are what differ. On the reformatted exFAT card only
// the mount differs; a kernel before 5.8 does not tell it (nor does one
// before 6.8 where the freed mount ID is given to the next mount, as it
// mostly is), and the card is told by nothing else.
TEST_P(CardLifeSwap, PendingCandidatesAreNeverDeletedOnTheNextCard)
{
    const SwapRow& row = GetParam();
    constexpr int reserve = 10;
    const std::string base = path("base"), slot = base + "/slot", stage = base + "/stage";
    E2E_REQUIRE(mount_tmpfs(base, 64 * MB));
    E2E_REQUIRE(make_dir(slot));
    E2E_REQUIRE(make_dir(stage));
    LoopDevice loop;

    if (row.slot == Slot::two_tmpfs) {
        E2E_REQUIRE(own_tmpfs(slot, 32 * MB));
    } else {
        E2E_REQUIRE(attach_loop(loop, 48 * MB));
        E2E_REQUIRE(format_and_mount(row.slot, loop.device, slot));
    }
    E2E_REQUIRE(make_file(slot + "/big", 3 * MB, ago(50 * day)));
    E2E_REQUIRE(make_file(slot + "/f1", 3 * MB, ago(40 * day)));
    E2E_REQUIRE(make_file(slot + "/f2", 3 * MB, ago(30 * day)));
    E2E_REQUIRE(fill_to_free(slot, slot + "/z/fill", reserve * MB - 3 * MB / 2));
    E2E_REQUIRE(set_mtime(slot + "/z/fill", ago(3 * day)));
    E2E_REQUIRE(set_mtime(slot + "/z", ago(day)));
    struct stat card_a;
    ASSERT_EQ(stat(slot.c_str(), &card_a), 0) << strerror(errno);

    DaemonOptions options;
    options.statx_as = row.statx_as;
    Daemon daemon(args(slot, reserve), options);
    ASSERT_TRUE(daemon.wait_for(deleted(reserve, slot + "/big"), deadline));
    // The pass that deleted big ends, and with it its hold on the card.
    ASSERT_TRUE(wait_until([&] { return static_cast<bool>(try_unmount(slot)); }, 5)) << "card A stays busy";
    E2E_REQUIRE(wait_driver_gone());

    if (row.slot == Slot::two_tmpfs) {
        E2E_REQUIRE(own_tmpfs(stage, 32 * MB));
    } else {
        E2E_REQUIRE(format_and_mount(row.slot, loop.device, stage));
    }
    // Two deletions meet B's shortage.
    E2E_REQUIRE(make_file(stage + "/o1", 3 * MB, ago(60 * day)));
    E2E_REQUIRE(make_file(stage + "/o2", 3 * MB, ago(50 * day)));
    E2E_REQUIRE(make_file(stage + "/o3", 3 * MB, ago(45 * day)));
    E2E_REQUIRE(make_file(stage + "/f2", 3 * MB, ago(2 * 3600)));
    E2E_REQUIRE(fill_to_free(stage, stage + "/z/fill", reserve * MB - 9 * MB / 2));
    E2E_REQUIRE(set_mtime(stage + "/z/fill", ago(3 * day)));
    E2E_REQUIRE(set_mtime(stage + "/z", ago(3600)));
    if (row.slot != Slot::two_tmpfs) {
        struct stat card_b;
        ASSERT_EQ(stat(stage.c_str(), &card_b), 0) << strerror(errno);
        ASSERT_EQ(card_b.st_dev, card_a.st_dev) << "the same device should hold both cards";
        ASSERT_EQ(card_b.st_ino, card_a.st_ino) << "both cards' tops should have the same inode number";
    }
    E2E_REQUIRE(move_mount(stage, slot));

    ASSERT_TRUE(daemon.wait_for(deleted(reserve, slot + "/o2"), deadline));
    E2E_REQUIRE(await_whole_pass(daemon));
    stop(daemon);

    EXPECT_EQ(file_lines(daemon.out()),
        (std::vector<std::string> { deleted(reserve, slot + "/big"), deleted(reserve, slot + "/o1"),
            deleted(reserve, slot + "/o2") }));
    EXPECT_EQ(daemon.count(slot + "/f1"), 0u);
    EXPECT_EQ(list_tree(slot), (std::vector<std::string> { "f2", "o3", "z/", "z/fill" }));
    EXPECT_TRUE(try_unmount(slot));
}

INSTANTIATE_TEST_SUITE_P(CardLife, CardLifeSwap,
    testing::Values(
        SwapRow { "two_tmpfs", Slot::two_tmpfs }, SwapRow { "reformatted_loop", Slot::reformatted_loop },
        SwapRow { "reformatted_exfat", Slot::reformatted_exfat },
        SwapRow { "reformatted_exfat_before_5_8", Slot::reformatted_exfat, "no-mount" }),
    case_name<SwapRow>);

// How the daemon's statx answers: as this kernel's, or as one before 5.8;
// and how the last card's batch ended: deleted, or refused by the card gone
// read-only (the batch is dropped then), which is what makes a user pull it.
struct KernelRow {
    const char* name;
    const char* statx_as;
    bool read_only = false;
};

class CardLifeSwapSettled : public CardLifeSlot, public testing::WithParamInterface<KernelRow> { };

// Card A, exFAT, freshly put in (its top then shows no times, as its driver
// has none for it): DCIM holds a1, whose deletion meets the reserve and ends
// the batch; nothing is pending. A is pulled and card B, exFAT as well, is
// put in the same slot, as fresh: its oldest recordings are in OLD (o1),
// which A never had; DCIM holds b1, younger. B's first shortage must take
// o1, B's oldest file, not b1: what was seen of A's top must not stand for
// B's, although both tops look the same in every figure a status read gives
// (the device, the inode number 1, no times, one cluster, one link) and
// the file system ID is 0 on both. Only the mount tells them apart, and a
// kernel before 5.8 does not tell it; nor is it looked at once the last
// batch was dropped.
TEST_P(CardLifeSwapSettled, TheNextCardIsSearchedAsItIsNotAsTheLastOneWas)
{
    constexpr int reserve = 10;
    const std::string base = path("base"), slot = base + "/slot", stage = base + "/stage";
    E2E_REQUIRE(mount_tmpfs(base, 64 * MB));
    E2E_REQUIRE(make_dir(slot));
    E2E_REQUIRE(make_dir(stage));
    LoopDevice loop;
    E2E_REQUIRE(attach_loop(loop, 48 * MB));

    // Each card is filled aside, then put in afresh.
    auto put_in = [&](auto fill) {
        E2E_REQUIRE(format_and_mount(Slot::reformatted_exfat, loop.device, stage));
        E2E_REQUIRE(fill());
        ASSERT_TRUE(try_unmount(stage));
        E2E_REQUIRE(wait_driver_gone());
        E2E_REQUIRE(mount_exfat(loop.device, slot));
    };
    E2E_REQUIRE(put_in([&] {
        E2E_REQUIRE(make_file(stage + "/DCIM/a1", 3 * MB, ago(50 * day)));
        E2E_REQUIRE(set_mtime(stage + "/DCIM", ago(50 * day)));
        E2E_REQUIRE(fill_to_free(stage, stage + "/z/fill", reserve * MB - 3 * MB / 2));
        E2E_REQUIRE(set_mtime(stage + "/z/fill", ago(3 * day)));
        E2E_REQUIRE(set_mtime(stage + "/z", ago(day)));
    }));
    struct stat card_a;
    ASSERT_EQ(stat(slot.c_str(), &card_a), 0) << strerror(errno);

    const KernelRow& row = GetParam();
    if (row.read_only) {
        ASSERT_EQ(mount(nullptr, slot.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << strerror(errno);
    }
    const std::string first = row.read_only ? failed_removal(slot + "/DCIM/a1", EROFS)
                                            : deleted(reserve, slot + "/DCIM/a1");
    DaemonOptions options;
    options.statx_as = row.statx_as;
    Daemon daemon(args(slot, reserve), options);
    ASSERT_TRUE(daemon.wait_for(first, deadline));
    // The pass that met a1 ends, and with it its hold on the card.
    ASSERT_TRUE(wait_until([&] { return static_cast<bool>(try_unmount(slot)); }, 5)) << "card A stays busy";
    E2E_REQUIRE(wait_driver_gone());

    // One deletion of a 3 MB file meets B's shortage.
    E2E_REQUIRE(put_in([&] {
        E2E_REQUIRE(make_file(stage + "/OLD/o1", 3 * MB, ago(80 * day)));
        E2E_REQUIRE(set_mtime(stage + "/OLD", ago(80 * day)));
        E2E_REQUIRE(make_file(stage + "/DCIM/b1", 3 * MB, ago(20 * day)));
        E2E_REQUIRE(set_mtime(stage + "/DCIM", ago(20 * day)));
        E2E_REQUIRE(fill_to_free(stage, stage + "/z/fill", reserve * MB - 3 * MB / 2));
        E2E_REQUIRE(set_mtime(stage + "/z/fill", ago(3 * day)));
        E2E_REQUIRE(set_mtime(stage + "/z", ago(day)));
    }));
    struct stat card_b;
    ASSERT_EQ(stat(slot.c_str(), &card_b), 0) << strerror(errno);
    ASSERT_EQ(card_b.st_dev, card_a.st_dev) << "the same device should hold both cards";
    ASSERT_EQ(card_b.st_ino, card_a.st_ino) << "both cards' tops should have the same inode number";

    ASSERT_TRUE(wait_until([&] { return !exists(slot + "/OLD/o1") || !exists(slot + "/DCIM/b1"); }, deadline))
        << daemon.out();
    E2E_REQUIRE(await_whole_pass(daemon));
    stop(daemon);
    EXPECT_EQ(file_lines(daemon.out()), (std::vector<std::string> { first, deleted(reserve, slot + "/OLD/o1") }));
    EXPECT_TRUE(exists(slot + "/DCIM/b1")) << "B's younger file went while its oldest stayed";
}

INSTANTIATE_TEST_SUITE_P(CardLife, CardLifeSwapSettled,
    testing::Values(KernelRow { "this_kernel", "" }, KernelRow { "before_5_8", "no-mount" },
        KernelRow { "this_kernel_after_a_read_only_card", "", true }),
    case_name<KernelRow>);

// ---- Bind mounts inside the tree -------------------------------------------

enum class Bind {
    in_tree, // the oldest entry shows a directory of the tree itself
    outside_tree, // the oldest entry shows a directory of the card outside the tree
    on_batch_dir, // a bind mount put on the pending batch's directory
};

struct BindRow {
    const char* name;
    Bind bind;
};

// How the daemon's openat2 fares: there, missing (ENOSYS, an old kernel) or
// refused by a sandbox's system call filter (EPERM).
struct CallRow {
    const char* name;
    int refuse;
};

using BindParam = std::tuple<BindRow, CallRow>;

class CardLifeBind : public CardLife, public testing::WithParamInterface<BindParam> { };

// A bind mount of the same card has the card's device number, yet it is a
// mount point: never listed, entered or deleted through, whichever way the
// daemon resolves its paths. The files below it stay, newer files go
// instead, and no pending batch ever waits on it pass after pass.
TEST_P(CardLifeBind, MountPointsAreNeverEnteredOrDeletedThrough)
{
    const auto& [row, call] = GetParam();
    constexpr int reserve = 5;
    E2E_REQUIRE(mount_tmpfs(card(), 24 * MB));
    DaemonOptions options;
    options.refuse_openat2 = call.refuse;

    if (row.bind != Bind::on_batch_dir) {
        // DCIM: 000BIND (shows the source, 90 days old), 100 with a, b, c,
        // then the young zz. 1 MB free: a and b meet the first shortage;
        // c, pending in 100, is resolved afresh for the second.
        const std::string source = row.bind == Bind::in_tree ? dcim("NEW/sub") : card("private");
        E2E_REQUIRE(make_file(source + "/s1", 3 * MB, ago(80 * day)));
        E2E_REQUIRE(make_file(source + "/s2", 3 * MB, ago(70 * day)));
        E2E_REQUIRE(make_file(dcim("100/a"), 3 * MB, ago(30 * day)));
        E2E_REQUIRE(make_file(dcim("100/b"), 3 * MB, ago(20 * day)));
        E2E_REQUIRE(make_file(dcim("100/c"), 3 * MB, ago(10 * day)));
        E2E_REQUIRE(set_mtime(dcim("100"), ago(40 * day)));
        E2E_REQUIRE(fill_to_free(card(), dcim("zz/fill"), 1 * MB));
        E2E_REQUIRE(set_mtime(dcim("zz"), ago(day)));
        if (row.bind == Bind::in_tree)
            E2E_REQUIRE(set_mtime(dcim("NEW"), ago(2 * day)));
        E2E_REQUIRE(bind(source, dcim("000BIND")));
        E2E_REQUIRE(set_mtime(source, ago(90 * day)));

        Daemon daemon(args(dcim(), reserve), options);
        ASSERT_TRUE(daemon.wait_for(deleted(reserve, dcim("100/b")), deadline));
        E2E_REQUIRE(await_pass_end(daemon));
        E2E_REQUIRE(make_file(dcim("zz/more"), 3 * MB));
        ASSERT_TRUE(daemon.wait_for(deleted(reserve, dcim("100/c")), deadline));
        E2E_REQUIRE(await_whole_pass(daemon));
        stop(daemon);

        EXPECT_EQ(file_lines(daemon.out()),
            (std::vector<std::string> { deleted(reserve, dcim("100/a")), deleted(reserve, dcim("100/b")),
                deleted(reserve, dcim("100/c")) }));
        EXPECT_EQ(list_tree(source), (std::vector<std::string> { "s1", "s2" }));
        EXPECT_EQ(list_tree(dcim("000BIND")), (std::vector<std::string> { "s1", "s2" }));
        return;
    }

    // rec holds r1..r3; deleting r1 meets the reserve and leaves r2 and r3
    // pending. Then the card's private directory, with files of the same
    // names, is bound on rec. The pending batch is refused once, and the
    // new search passes rec over and takes b.
    E2E_REQUIRE(make_file(dcim("rec/r1"), 3 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(dcim("rec/r2"), 3 * MB, ago(20 * day)));
    E2E_REQUIRE(make_file(dcim("rec/r3"), 3 * MB, ago(10 * day)));
    E2E_REQUIRE(set_mtime(dcim("rec"), ago(40 * day)));
    E2E_REQUIRE(make_file(dcim("b"), 3 * MB, ago(5 * day)));
    E2E_REQUIRE(make_file(card("private/r2"), 1 * MB, ago(50 * day)));
    E2E_REQUIRE(make_file(card("private/r3"), 1 * MB, ago(50 * day)));
    E2E_REQUIRE(set_mtime(card("private"), ago(60 * day)));
    E2E_REQUIRE(fill_to_free(card(), dcim("zz/fill"), 2 * MB));
    E2E_REQUIRE(set_mtime(dcim("zz"), ago(day)));

    Daemon daemon(args(dcim(), reserve), options);
    ASSERT_TRUE(daemon.wait_for(deleted(reserve, dcim("rec/r1")), deadline));
    E2E_REQUIRE(await_pass_end(daemon));
    E2E_REQUIRE(bind(card("private"), dcim("rec")));
    E2E_REQUIRE(make_file(dcim("zz/more"), 2 * MB));
    ASSERT_TRUE(daemon.wait_for(deleted(reserve, dcim("b")), deadline));
    E2E_REQUIRE(await_whole_pass(daemon));
    stop(daemon);

    EXPECT_EQ(file_lines(daemon.out()),
        (std::vector<std::string> { deleted(reserve, dcim("rec/r1")),
            "Skip file " + dcim("rec/r2") + ", its path changed\n", deleted(reserve, dcim("b")) }));
    EXPECT_EQ(list_tree(card("private")), (std::vector<std::string> { "r2", "r3" }));
}

INSTANTIATE_TEST_SUITE_P(CardLife, CardLifeBind,
    testing::Combine(
        testing::Values(BindRow { "in_tree", Bind::in_tree }, BindRow { "outside_tree", Bind::outside_tree },
            BindRow { "on_batch_dir", Bind::on_batch_dir }),
        testing::Values(CallRow { "openat2", 0 }, CallRow { "without_openat2", ENOSYS },
            CallRow { "openat2_filtered", EPERM })),
    [](const testing::TestParamInfo<BindParam>& instance) {
        return std::string(std::get<0>(instance.param).name) + "_" + std::get<1>(instance.param).name;
    });

// ---- A card that refuses every removal ---------------------------------------

using CardLifeReadOnly = CardLife;

// 300 candidates in one batch on a card remounted read-only: the first
// removal fails with EROFS, which every other removal would too, so each
// pass prints that one line and pauses. Writable again, the next pass
// deletes the ten oldest, exactly what the reserve needs.
TEST_F(CardLifeReadOnly, ABatchOfHundredsGivesOneLineAPass)
{
    constexpr int files = 300, reserve = 2;
    E2E_REQUIRE(mount_tmpfs(card(), 8 * MB));
    char name[16];
    for (int i = 0; i < files; ++i) {
        snprintf(name, sizeof name, "f%03d", i);
        E2E_REQUIRE(make_file(card(name), page, ago(day + (files - i) * 60)));
    }
    E2E_REQUIRE(fill_to_free(card(), card("zz/fill"), reserve * MB - 10 * page));
    E2E_REQUIRE(set_mtime(card("zz"), ago(3600)));
    E2E_REQUIRE(remount(card(), MS_RDONLY));

    Daemon daemon(args(card(), reserve));
    const std::string refused = failed_removal(card("f000"), EROFS);
    ASSERT_TRUE(daemon.wait_for(refused, deadline));
    const auto first = Clock::now();
    ASSERT_TRUE(daemon.wait_for_count(refused, 3, deadline + 5));
    EXPECT_GE(seconds_since(first), 5.0) << "three refused passes came too fast";
    EXPECT_EQ(daemon.count("Fail to delete file "), daemon.count(refused)) << daemon.out();
    EXPECT_EQ(daemon.count("MB, delete file "), 0u);
    EXPECT_EQ(list_tree(card()).size(), static_cast<size_t>(files + 2));

    E2E_REQUIRE(remount(card(), 0));
    ASSERT_TRUE(daemon.wait_for(deleted(reserve, card("f009")), deadline));
    E2E_REQUIRE(await_whole_pass(daemon));
    stop(daemon);

    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
        snprintf(name, sizeof name, "f%03d", i);
        expected.push_back(deleted(reserve, card(name)));
    }
    std::vector<std::string> deletions;
    for (const std::string& line : file_lines(daemon.out()))
        if (line != refused)
            deletions.push_back(line);
    EXPECT_EQ(deletions, expected);
    EXPECT_EQ(list_tree(card()).size(), static_cast<size_t>(files + 2 - 10));
}

// The same card with 3,000 empty event folders beside the clips (a
// recorder's own clean-up emptied them before the card went read-only).
// Every removal of a folder fails with EROFS as the clip's does: the
// folders stay, and the log must neither tell of thousands of removals
// that never happened, pass after pass, nor come at thousands of lines a
// second. Writable again, the folders go once, and so does the oldest clip.
TEST_F(CardLifeReadOnly, EmptyFoldersThatCannotGoAreNotReportedAsDeletedPassAfterPass)
{
    constexpr int folders = 3000, reserve = 2;
    E2E_REQUIRE(mount_tmpfs(card(), 8 * MB));
    char name[16];
    for (int i = 0; i < folders; ++i) {
        snprintf(name, sizeof name, "ev%04d", i);
        E2E_REQUIRE(make_dir(card(name), ago(2 * day)));
    }
    E2E_REQUIRE(make_file(card("f000"), page, ago(3 * day)));
    E2E_REQUIRE(fill_to_free(card(), card("zz/fill"), reserve * MB - page));
    E2E_REQUIRE(set_mtime(card("zz"), ago(3600)));
    E2E_REQUIRE(remount(card(), MS_RDONLY));

    Daemon daemon(args(card(), reserve));
    const std::string refused = failed_removal(card("f000"), EROFS);
    ASSERT_TRUE(daemon.wait_for(refused, deadline));
    const auto first = Clock::now();
    ASSERT_TRUE(daemon.wait_for_count(refused, 3, deadline + 5));
    const double elapsed = seconds_since(first);
    const size_t folder_lines = daemon.count("Delete empty dir ");
    const std::string out = daemon.out();
    const auto lines = std::count(out.begin(), out.end(), '\n');
    EXPECT_LT(static_cast<double>(lines) / elapsed, 1000.0) << lines << " lines in " << elapsed << " s";
    EXPECT_LE(folder_lines, static_cast<size_t>(folders)) << "folders that stayed reported as deleted again";
    EXPECT_EQ(list_tree(card()).size(), static_cast<size_t>(folders + 3));

    E2E_REQUIRE(remount(card(), 0));
    ASSERT_TRUE(daemon.wait_for(deleted(reserve, card("f000")), deadline));
    E2E_REQUIRE(await_whole_pass(daemon));
    stop(daemon);
    EXPECT_EQ(list_tree(card()), (std::vector<std::string> { "zz/", "zz/fill" }));
}

// ---- openat2 missing or filtered ---------------------------------------------

struct RefusedRow {
    const char* name;
    int error;
};

class CardLifeRefusedOpenat2 : public CardLife, public testing::WithParamInterface<RefusedRow> { };

// The batch lies two levels down. The first deletion uses the directory
// the search opened; each later shortage finds the rest pending and
// resolves rec/sub afresh below the monitored directory, one directory at
// a time when openat2 cannot be used.
TEST_P(CardLifeRefusedOpenat2, NestedBatchIsStillDeleted)
{
    constexpr int reserve = 5;
    E2E_REQUIRE(mount_tmpfs(card(), 20 * MB));
    E2E_REQUIRE(make_file(dcim("rec/sub/x1"), 3 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(dcim("rec/sub/x2"), 3 * MB, ago(20 * day)));
    E2E_REQUIRE(make_file(dcim("rec/sub/x3"), 3 * MB, ago(10 * day)));
    E2E_REQUIRE(set_mtime(dcim("rec/sub"), ago(35 * day)));
    E2E_REQUIRE(set_mtime(dcim("rec"), ago(40 * day)));
    E2E_REQUIRE(fill_to_free(card(), dcim("zz/fill"), 2 * MB));
    E2E_REQUIRE(set_mtime(dcim("zz"), ago(day)));
    DaemonOptions options;
    options.refuse_openat2 = GetParam().error;

    Daemon daemon(args(dcim(), reserve), options);
    ASSERT_TRUE(daemon.wait_for(deleted(reserve, dcim("rec/sub/x1")), deadline));
    E2E_REQUIRE(await_pass_end(daemon));
    E2E_REQUIRE(make_file(dcim("zz/m1"), 3 * MB));
    ASSERT_TRUE(daemon.wait_for(deleted(reserve, dcim("rec/sub/x2")), deadline));
    E2E_REQUIRE(await_pass_end(daemon));
    E2E_REQUIRE(make_file(dcim("zz/m2"), 3 * MB));
    ASSERT_TRUE(daemon.wait_for(deleted(reserve, dcim("rec/sub/x3")), deadline));
    E2E_REQUIRE(await_whole_pass(daemon));
    stop(daemon);

    EXPECT_EQ(file_lines(daemon.out()),
        (std::vector<std::string> { deleted(reserve, dcim("rec/sub/x1")),
            deleted(reserve, dcim("rec/sub/x2")), deleted(reserve, dcim("rec/sub/x3")) }));
    EXPECT_EQ(list_tree(dcim("rec")), (std::vector<std::string> { "sub/" }));
}

INSTANTIATE_TEST_SUITE_P(CardLife, CardLifeRefusedOpenat2,
    testing::Values(RefusedRow { "missing", ENOSYS }, RefusedRow { "filtered", EPERM }),
    case_name<RefusedRow>);

// ---- Names that would forge log lines ------------------------------------------

using CardLifeNames = CardLife;

// Names from the card are printed with every byte below 0x20 and 0x7f as
// \xHH, everything else as it is (UTF-8 and 0xff included), in each message
// that prints one. The search removes the empty "e\tmpty\a", skips "s\nkip"
// (which holds only an ignored name) and descends through a directory whose
// name ends a line and starts an invented one, down to etc/passwd: printed
// raw, that deletion would show a second line claiming /etc/passwd. Then
// "tab\tbell\adel\x7f" and "caf\xc3\xa9\xff" go. Every line printed must be
// one of the expected ones: no line is forged.
TEST_F(CardLifeNames, ControlBytesInNamesArePrintedEscaped)
{
    constexpr int reserve = 4;
    const std::string forging = "x\nFree space is smaller than 5 MB, delete file ";
    const std::string forging_shown = "x\\x0aFree space is smaller than 5 MB, delete file ";
    E2E_REQUIRE(mount_tmpfs(card(), 16 * MB));
    E2E_REQUIRE(make_dir(card("e\tmpty\a"), ago(100 * day)));
    E2E_REQUIRE(make_file(card("s\nkip/keep\x7f"), 1 * MB, ago(95 * day)));
    E2E_REQUIRE(set_mtime(card("s\nkip"), ago(90 * day)));
    E2E_REQUIRE(make_file(card(forging + "/etc/passwd"), 1 * MB, ago(85 * day)));
    E2E_REQUIRE(set_mtime(card(forging + "/etc"), ago(80 * day)));
    E2E_REQUIRE(set_mtime(card(forging), ago(80 * day)));
    E2E_REQUIRE(make_file(card("tab\tbell\adel\x7f"), 1 * MB, ago(60 * day)));
    E2E_REQUIRE(make_file(card("caf\xc3\xa9\xff"), 1 * MB, ago(50 * day)));
    // 1.5 MB free: three deletions of 1 MB meet the reserve, two do not.
    E2E_REQUIRE(fill_to_free(card(), card("zz/fill"), 3 * MB / 2));
    E2E_REQUIRE(set_mtime(card("zz"), ago(day)));

    Daemon daemon(args(card(), reserve, { "-i", "keep\x7f,v\aault" }));
    const std::vector<std::string> deletions = {
        deleted(reserve, card(forging_shown + "/etc/passwd")),
        deleted(reserve, card("tab\\x09bell\\x07del\\x7f")),
        deleted(reserve, card("caf\xc3\xa9\xff")),
    };
    ASSERT_TRUE(daemon.wait_for(deletions.back(), deadline));
    E2E_REQUIRE(await_whole_pass(daemon));
    stop(daemon);

    const std::string shown_summary = "Monitoring directory: " + card() + "\n"
        + "Ignore iterm list:    keep\\x7f, v\\x07ault\n" + "Reserved space:       4 MB\n";
    const std::vector<std::string> search_lines = {
        "Delete empty dir e\\x09mpty\\x07\n",
        "skip dir " + card() + "/s\\x0akip\n",
    };
    EXPECT_EQ(file_lines(daemon.out()), deletions);
    EXPECT_TRUE(daemon.out().starts_with(shown_summary)) << daemon.out();
    for (const std::string& line : search_lines)
        EXPECT_GE(daemon.count(line), 1u) << line;

    // Once passwd is gone, later searches may remove etc and pass over or
    // remove its parent, depending on what they find listed.
    std::vector<std::string> allowed = deletions;
    allowed.insert(allowed.end(), search_lines.begin(), search_lines.end());
    allowed.push_back("Delete empty dir etc\n");
    allowed.push_back("skip dir " + card() + "/" + forging_shown + "\n");
    allowed.push_back("Delete empty dir " + forging_shown + "\n");
    for (const std::string& line : lines_of(shown_summary))
        allowed.push_back(line);
    allowed.push_back(reload_notice);
    allowed.push_back(stopped(SIGTERM));
    for (const std::string& line : lines_of(daemon.out()))
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), line), allowed.end())
            << "unexpected line: " << line;

    EXPECT_TRUE(exists(card("s\nkip/keep\x7f")));
    EXPECT_TRUE(exists(card("zz/fill")));
    for (const char* gone : { "e\tmpty\a", "tab\tbell\adel\x7f", "caf\xc3\xa9\xff" })
        EXPECT_FALSE(exists(card(gone))) << gone;
    EXPECT_FALSE(exists(card(forging + "/etc/passwd")));
}

// ---- Long working directories and paths ----------------------------------------

// Creates nested directories below `base` so that the deepest one's path has
// exactly `length` characters, and returns that path.
std::string make_long_dir(const std::string& base, size_t length)
{
    std::string dir = base;
    char letter = 'a';
    if (length < base.size() + 2) {
        ADD_FAILURE() << "cannot reach " << length << " characters from " << base;
        return dir;
    }
    while (dir.size() < length) {
        // Each step adds '/' and a name; never leave a single character to go.
        size_t left = length - dir.size();
        size_t piece = left - 1 <= 100 ? left - 1 : (left - 101 < 2 ? 50 : 100);
        dir += "/" + std::string(piece, letter++);
        if (mkdir(dir.c_str(), 0755) != 0) {
            ADD_FAILURE() << "mkdir " << dir << ": " << strerror(errno);
            return dir;
        }
    }
    return dir;
}

struct CwdRow {
    const char* name;
    size_t cwd_length;
    bool relative; // -m ./rec, with the card mounted in the working directory
    bool too_long; // the working directory and ./rec together pass 510 characters
};

class CardLifeLongCwd : public CardLife, public testing::WithParamInterface<CwdRow> { };

// The working directory is read only for a monitored directory that starts
// with "./", and then without a length limit of its own: only the rule for
// the resulting path, at 510 characters, applies.
TEST_P(CardLifeLongCwd, WorkingDirectoryMattersOnlyForARelativeDirectory)
{
    const CwdRow& row = GetParam();
    constexpr int reserve = 5;
    const std::string cwd = make_long_dir(scratch(), row.cwd_length);
    ASSERT_EQ(cwd.size(), row.cwd_length);
    const std::string dir = row.relative ? cwd + "/rec" : card();
    E2E_REQUIRE(mount_tmpfs(dir, 12 * MB));
    E2E_REQUIRE(make_file(dir + "/a", 3 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(dir + "/b", 3 * MB, ago(20 * day)));
    E2E_REQUIRE(fill_to_free(dir, dir + "/zz/fill", 3 * MB));
    E2E_REQUIRE(set_mtime(dir + "/zz", ago(day)));
    DaemonOptions options;
    options.cwd = cwd;
    const std::string monitored = row.relative ? "./rec" : dir;

    Daemon daemon(args(monitored, reserve), options);
    if (row.too_long) {
        const std::string message = "Directory string " + (cwd + "/rec").substr(0, 510)
            + "... is too long, not support currently\n";
        ASSERT_TRUE(daemon.wait_for(search_error, deadline));
        const auto error_seen = Clock::now();
        EXPECT_EQ(daemon.wait_exit(deadline), exited(0));
        EXPECT_GE(seconds_since(error_seen), 2.0);
        EXPECT_EQ(daemon.out(), summary(monitored, reserve) + message + search_error);
        EXPECT_EQ(list_tree(dir), (std::vector<std::string> { "a", "b", "zz/", "zz/fill" }));
        return;
    }
    ASSERT_TRUE(daemon.wait_for(deleted(reserve, dir + "/a"), deadline));
    E2E_REQUIRE(await_whole_pass(daemon));
    stop(daemon);
    EXPECT_EQ(file_lines(daemon.out()), (std::vector<std::string> { deleted(reserve, dir + "/a") }));
    EXPECT_EQ(daemon.count(search_error), 0u);
    EXPECT_EQ(list_tree(dir), (std::vector<std::string> { "b", "zz/", "zz/fill" }));
}

INSTANTIATE_TEST_SUITE_P(CardLife, CardLifeLongCwd,
    testing::Values(CwdRow { "absolute_from_300", 300, false, false },
        CwdRow { "relative_from_400", 400, true, false }, CwdRow { "relative_past_510", 508, true, true }),
    case_name<CwdRow>);

struct LongPathRow {
    const char* name;
    bool directory; // the search would descend past 510 characters; else a candidate's path passes them
};

class CardLifeLongPath : public CardLife, public testing::WithParamInterface<LongPathRow> { };

// Two nested directories bring the search to 480 characters. Below them,
// either a directory of 100 characters (the descent would pass 510: the
// search fails) or a file of 100 characters (its deletion path would: the
// daemon ends without deleting). Both end with status 0 after 3 seconds.
TEST_P(CardLifeLongPath, OverLongPathsEndTheDaemon)
{
    const LongPathRow& row = GetParam();
    constexpr int reserve = 5;
    E2E_REQUIRE(mount_tmpfs(card(), 8 * MB));
    const std::string first = std::string(200, 'A');
    ASSERT_LT(card().size() + 1 + first.size() + 1, 480u) << "the scratch directory's path is too long";
    const std::string second = std::string(480 - card().size() - 2 - first.size(), 'B');
    const std::string level = card() + "/" + first + "/" + second;
    ASSERT_EQ(level.size(), 480u);
    const std::string leaf = level + "/" + std::string(100, row.directory ? 'C' : 'F');
    const std::string file = row.directory ? leaf + "/f" : leaf;
    E2E_REQUIRE(make_file(file, 3 * MB, ago(30 * day)));
    if (row.directory)
        E2E_REQUIRE(set_mtime(leaf, ago(30 * day)));
    E2E_REQUIRE(set_mtime(level, ago(30 * day)));
    E2E_REQUIRE(set_mtime(card() + "/" + first, ago(30 * day)));
    E2E_REQUIRE(fill_to_free(card(), card("zz/fill"), 2 * MB));
    E2E_REQUIRE(set_mtime(card("zz"), ago(day)));

    Daemon daemon(args(card(), reserve));
    const std::string message = row.directory ? "Directory string " + leaf.substr(0, 511)
            + "... is too long, not support currently\n" + search_error
                                              : "roomwarden: File_path string " + leaf.substr(0, 510)
            + "... is too long, not support currently, exit!\n";
    ASSERT_TRUE(daemon.wait_for(message, deadline));
    const auto seen = Clock::now();
    EXPECT_EQ(daemon.wait_exit(deadline), exited(0));
    EXPECT_GE(seconds_since(seen), 2.0);
    EXPECT_EQ(daemon.out(), summary(card(), reserve) + message);
    EXPECT_TRUE(exists(file));
}

INSTANTIATE_TEST_SUITE_P(CardLife, CardLifeLongPath,
    testing::Values(LongPathRow { "directory", true }, LongPathRow { "file_path", false }),
    case_name<LongPathRow>);

// ---- A subdirectory the card cannot list -----------------------------------------

using CardLifeUnreadable = CardLife;

// strace makes every listing of DCIM/bad fail with EIO, as a failing card
// does, and nothing else. bad is the oldest entry and holds a file: it is
// neither reported as deleted nor entered, and stays; the newer a goes.
TEST_F(CardLifeUnreadable, DirectoryWhoseListingFailsIsLeftAlone)
{
    E2E_FIND_TOOL(strace, "strace", "strace");
    constexpr int reserve = 5;
    E2E_REQUIRE(mount_tmpfs(card(), 16 * MB));
    E2E_REQUIRE(make_file(dcim("bad/inside"), 1 * MB, ago(95 * day)));
    E2E_REQUIRE(set_mtime(dcim("bad"), ago(90 * day)));
    E2E_REQUIRE(make_file(dcim("a"), 3 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(dcim("b"), 3 * MB, ago(20 * day)));
    E2E_REQUIRE(fill_to_free(card(), dcim("zz/fill"), 3 * MB));
    E2E_REQUIRE(set_mtime(dcim("zz"), ago(day)));
    const std::string trace = path("strace.log");
    DaemonOptions options;
    options.wrapper = { strace, "-f", "-qq", "-o", trace, "-P", dcim("bad"), "-e", "trace=getdents64", "-e",
        "inject=getdents64:error=EIO" };

    Daemon daemon(args(dcim(), reserve), options);
    ASSERT_TRUE(daemon.wait_for(deleted(reserve, dcim("a")), deadline));
    E2E_REQUIRE(await_whole_pass(daemon));

    EXPECT_EQ(daemon.count("Delete empty dir"), 0u) << daemon.out();
    EXPECT_EQ(file_lines(daemon.out()), (std::vector<std::string> { deleted(reserve, dcim("a")) }));
    EXPECT_EQ(list_tree(dcim("bad")), (std::vector<std::string> { "inside" }));
    EXPECT_NE(read_text(trace).find("(INJECTED)"), std::string::npos) << "the listing of bad never failed";
}

// ---- A file system that reports no size -----------------------------------------

using CardLifeUnmeasurable = CardLife;

// A tmpfs mounted with size=0 has no limit, and statfs reports 0 blocks, as
// some FUSE file systems do: the free space cannot be measured, so nothing
// is deleted, and it is said once, not every pass. A tmpfs cannot be limited
// afterwards, so a sized one, filled aside, is then mounted on top: the next
// pass measures it and reclaims.
TEST_F(CardLifeUnmeasurable, NothingIsDeletedWhileTheSpaceCannotBeMeasured)
{
    constexpr int reserve = 4;
    const std::string socket = path("n");
    ASSERT_LT(socket.size(), 108u) << "the scratch directory's path is too long for a socket";
    NotifyListener listener(socket);
    E2E_REQUIRE(mount_tmpfs(card(), 0));
    struct statfs status;
    ASSERT_EQ(statfs(card().c_str(), &status), 0) << strerror(errno);
    ASSERT_EQ(status.f_blocks, 0u) << "a tmpfs of size=0 should report no blocks";
    E2E_REQUIRE(make_file(card("a"), 3 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(card("b"), 3 * MB, ago(20 * day)));
    DaemonOptions options;
    options.env = { { "NOTIFY_SOCKET", socket } };

    Daemon daemon(args(card(), reserve), options);
    const std::string unmeasurable = "Free space of " + card() + " cannot be measured, nothing is deleted\n";
    ASSERT_TRUE(daemon.wait_for(unmeasurable, deadline));
    E2E_REQUIRE(await_whole_pass(daemon));
    EXPECT_EQ(daemon.count(unmeasurable), 1u);
    EXPECT_EQ(daemon.count("MB, delete file "), 0u);
    EXPECT_EQ(list_tree(card()), (std::vector<std::string> { "a", "b" }));
    EXPECT_TRUE(listener.wait_for("STATUS=Free space of " + card() + " cannot be measured", deadline));

    const std::string stage = path("stage");
    E2E_REQUIRE(own_tmpfs(stage, 12 * MB));
    E2E_REQUIRE(make_file(stage + "/x", 3 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(stage + "/y", 3 * MB, ago(20 * day)));
    E2E_REQUIRE(fill_to_free(stage, stage + "/zz/fill", 2 * MB));
    E2E_REQUIRE(set_mtime(stage + "/zz", ago(day)));
    E2E_REQUIRE(move_mount(stage, card()));
    ASSERT_TRUE(daemon.wait_for(deleted(reserve, card("x")), deadline));
    E2E_REQUIRE(await_whole_pass(daemon));
    stop(daemon);

    EXPECT_EQ(daemon.count(unmeasurable), 1u);
    EXPECT_EQ(file_lines(daemon.out()), (std::vector<std::string> { deleted(reserve, card("x")) }));
    EXPECT_TRUE(
        listener.wait_for("STATUS=Free space 5 MB, reserve 4 MB, 1 files deleted since start", deadline));
}

// ---- Regression catchers ----------------------------------------------------------

using CardLifeBackOff = CardLife;

// One reclaim, two batches: a_dir's files go (the batch removed something),
// but that is not enough, and the next batch, in b_dir, holds immutable
// files whose removals fail one by one (EPERM, a failure of that file only).
// That batch removed nothing, so the daemon pauses before it tries again:
// b_dir's lines come once a pass, not in a tight loop.
TEST_F(CardLifeBackOff, BatchThatRemovedNothingPausesAfterOneThatDid)
{
    constexpr int reserve = 5;
    E2E_REQUIRE(mount_tmpfs(card(), 16 * MB));
    E2E_REQUIRE(make_file(card("a_dir/a1"), 1 * MB, ago(55 * day)));
    E2E_REQUIRE(make_file(card("a_dir/a2"), 1 * MB, ago(54 * day)));
    E2E_REQUIRE(set_mtime(card("a_dir"), ago(50 * day)));
    for (const char* name : { "b1", "b2", "b3" }) {
        const std::string file = card(std::string("b_dir/") + name);
        E2E_REQUIRE(make_file(file, 1 * MB, ago(45 * day)));
        if (int cause = make_immutable(file); cause != 0)
            GTEST_SKIP() << "tmpfs cannot make files immutable on this kernel: " << strerror(cause);
    }
    E2E_REQUIRE(set_mtime(card("b_dir"), ago(40 * day)));
    E2E_REQUIRE(fill_to_free(card(), card("zz/fill"), 1 * MB));
    E2E_REQUIRE(set_mtime(card("zz"), ago(day)));

    Daemon daemon(args(card(), reserve));
    const std::string refused = failed_removal(card("b_dir/b1"), EPERM);
    ASSERT_TRUE(daemon.wait_for(refused, deadline));
    const auto first = Clock::now();
    ASSERT_TRUE(daemon.wait_for_count(refused, 3, deadline + 5));
    EXPECT_GE(seconds_since(first), 5.0) << "the failing batch was retried without a pause";

    // a1 and a2, then b1, b2, b3 every pass: each failure concerns its file
    // only, so the batch goes on to the next.
    const std::vector<std::string> lines = file_lines(daemon.out());
    const std::vector<std::string> each_pass
        = { refused, failed_removal(card("b_dir/b2"), EPERM), failed_removal(card("b_dir/b3"), EPERM) };
    ASSERT_GE(lines.size(), 2u + 2 * each_pass.size()) << daemon.out();
    EXPECT_EQ(lines[0], deleted(reserve, card("a_dir/a1")));
    EXPECT_EQ(lines[1], deleted(reserve, card("a_dir/a2")));
    for (size_t i = 2; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], each_pass[(i - 2) % each_pass.size()]) << "line " << i;
    EXPECT_EQ(daemon.count("Delete empty dir a_dir\n"), 1u);
}

using CardLifeHuge = CardLife;

// A tmpfs of 5 TiB holds 5,242,880 MB, far beyond 32 bits of bytes: with a
// file of 1 MB on it, 5,242,879 MB are free. A reserve of 5,000,000 MB is no
// shortage, pass after pass; one of 5,242,880 MB is short by one MB, and the
// file goes.
TEST_F(CardLifeHuge, TerabytesAreMeasuredInFull)
{
    E2E_REQUIRE(mount_tmpfs(card(), 5ull << 40));
    E2E_REQUIRE(make_file(card("f"), 1 * MB, ago(30 * day)));
    ASSERT_EQ(free_mb(card()), 5242879u);

    Daemon daemon(args(card(), 5000000));
    ASSERT_TRUE(daemon.wait_for(summary(card(), 5000000), deadline));
    E2E_REQUIRE(await_whole_pass(daemon));
    EXPECT_EQ(daemon.count("MB, delete file "), 0u);
    EXPECT_TRUE(exists(card("f")));

    E2E_REQUIRE(append_text(conf(), "\nreserve:5242880"));
    ASSERT_TRUE(daemon.wait_for(deleted(5242880, card("f")), deadline));
    E2E_REQUIRE(await_whole_pass(daemon));
    stop(daemon);
    EXPECT_EQ(file_lines(daemon.out()), (std::vector<std::string> { deleted(5242880, card("f")) }));
}

using CardLifeUnmount = CardLife;

// What the daemon holds on the card: descriptors, working and root directory.
std::vector<std::string> held_on(pid_t pid, dev_t card_dev)
{
    std::vector<std::string> held;
    const std::string proc = "/proc/" + std::to_string(pid);
    auto on_card = [&](const std::string& link) {
        struct stat status;
        return stat(link.c_str(), &status) == 0 && status.st_dev == card_dev;
    };
    for (const char* link : { "cwd", "root" })
        if (on_card(proc + "/" + link))
            held.push_back(link);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error))
        if (on_card(entry.path().string()))
            held.push_back("fd " + entry.path().filename().string());
    return held;
}

// Once a reclaim is over, with candidates pending in a subdirectory, the
// sleeping daemon holds nothing on the card: a plain unmount succeeds, as a
// user pulling the card expects, and the daemon then reports the directory
// gone.
TEST_F(CardLifeUnmount, SleepingDaemonHoldsNothingOnTheCard)
{
    constexpr int reserve = 5;
    E2E_REQUIRE(own_tmpfs(card(), 20 * MB));
    E2E_REQUIRE(make_file(dcim("rec/r1"), 3 * MB, ago(30 * day)));
    E2E_REQUIRE(make_file(dcim("rec/r2"), 3 * MB, ago(20 * day)));
    E2E_REQUIRE(make_file(dcim("rec/r3"), 3 * MB, ago(10 * day)));
    E2E_REQUIRE(set_mtime(dcim("rec"), ago(40 * day)));
    E2E_REQUIRE(fill_to_free(card(), dcim("zz/fill"), 2 * MB));
    E2E_REQUIRE(set_mtime(dcim("zz"), ago(day)));
    struct stat card_status;
    ASSERT_EQ(stat(card().c_str(), &card_status), 0) << strerror(errno);

    Daemon daemon(args(dcim(), reserve));
    ASSERT_TRUE(daemon.wait_for(deleted(reserve, dcim("rec/r1")), deadline));
    EXPECT_TRUE(wait_until([&] { return held_on(daemon.pid(), card_status.st_dev).empty(); }, 2))
        << testing::PrintToString(held_on(daemon.pid(), card_status.st_dev));
    ASSERT_TRUE(try_unmount(card()));
    ASSERT_TRUE(daemon.wait_for(disappears(dcim()), deadline));
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(file_lines(daemon.out()), (std::vector<std::string> { deleted(reserve, dcim("rec/r1")) }));
}

} // namespace
