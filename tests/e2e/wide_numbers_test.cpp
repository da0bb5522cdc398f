// End-to-end tests of the numbers on real cards and disks that outgrow 32
// bits: a file system of more than 2^32 blocks, inode numbers above 2^32 (xfs
// gives them to the directories of its later allocation groups), files of
// more than 2 GiB (a long recording), and times after January 2038 (a camera
// whose clock is wrong, a crafted card). A 64-bit build meets them with
// 64-bit types anyway; these tests are for a build for a 32-bit device
// (armhf), where `off_t`, `ino_t`, `time_t` and the statfs block counts are
// 32 bits wide unless the build asks for 64-bit ones, and the C library's
// status and statfs calls answer EOVERFLOW where a number does not fit.
// cmake/i686-linux-gnu.cmake makes such a build on an x86-64 machine, whose
// programs run natively.

#include "harness.h"
#include "life_fixture.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace e2e;
using namespace e2e::life;

constexpr uint64_t TiB = uint64_t { 1 } << 40;
constexpr uint64_t beyond_32_bits = uint64_t { 1 } << 32;

const std::string nothing_left
    = "Directory is empty or there is no file to be deleted, the reserved space is too big!!!\n";

// 2040-01-01 00:00:00 UTC: after the last second a signed 32-bit time_t holds.
constexpr time_t after_2038 = static_cast<time_t>(2208988800LL);

// Makes `path` a sparse file of `bytes` bytes, holes only: a file system
// gives it that size without the space.
testing::AssertionResult make_sparse(const std::string& path, uint64_t bytes, time_t mtime)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return testing::AssertionFailure() << "create " << path << ": " << strerror(errno);
    int sized = ftruncate(fd, static_cast<off_t>(bytes));
    int cause = errno;
    close(fd);
    if (sized != 0)
        return testing::AssertionFailure() << "size " << path << ": " << strerror(cause);
    set_mtime(path, mtime);
    return testing::AssertionSuccess();
}

class WideNumbers : public E2eTest {
protected:
    std::string card() const { return path("card"); }
    std::string conf() const { return path("roomwarden.conf"); }
    std::vector<std::string> args(const std::string& dir, int reserve) const
    {
        return { "-m", dir, "-r", std::to_string(reserve), "-c", conf() };
    }
};

// A disk of 17 TiB (a recorder's hard disk, where the daemon keeps room just
// as on a card) has more than 2^32 blocks of 4 KiB. A tmpfs of that size costs
// nothing but the pages its files fill.
TEST_F(WideNumbers, FileSystemOfMoreThan2To32BlocksIsMeasured)
{
    E2E_REQUIRE(mount_tmpfs(card(), 17 * TiB));
    E2E_REQUIRE(make_file(card() + "/old.mp4", page, ago(3 * day)));
    E2E_REQUIRE(make_file(card() + "/new.mp4", page, ago(1 * day)));
    ASSERT_GT(17 * TiB / page, beyond_32_bits);

    // More than the disk holds: every file goes, oldest first.
    const int reserve = 18 * 1024 * 1024;
    Daemon daemon(args(card(), reserve));
    EXPECT_TRUE(daemon.wait_for(nothing_left, deadline));
    EXPECT_EQ(daemon.wait_exit(deadline), exited(0));
    EXPECT_EQ(file_lines(daemon.out()),
        (std::vector<std::string> {
            deleted(reserve, card() + "/old.mp4"), deleted(reserve, card() + "/new.mp4") }))
        << daemon.out();
    EXPECT_EQ(daemon.out().find("statfs "), std::string::npos) << daemon.out();
}

// Where an entry's status is read. On a kernel before 4.11 (or under a
// sandbox that refuses statx) the daemon reads statuses with fstatat.
struct StatusCase {
    const char* name;
    const char* statx_as;
};

void PrintTo(const StatusCase& c, std::ostream* out)
{
    *out << c.name;
}

class WideStatus : public WideNumbers, public testing::WithParamInterface<StatusCase> { };

// A recording of 3 GiB, and the newest clip of a camera whose clock ran
// ahead, dated 2040: every file is a candidate, in the order of its time.
TEST_P(WideStatus, LongRecordingsAndTimesAfter2038AreCandidatesInTheirOrder)
{
    E2E_REQUIRE(mount_tmpfs(card(), 16 * MB));
    const std::string dcim = card() + "/DCIM";
    E2E_REQUIRE(make_dir(dcim));
    E2E_REQUIRE(make_file(dcim + "/a-old.mp4", page, ago(3 * day)));
    ASSERT_TRUE(make_sparse(dcim + "/b-long.mp4", 3 * (uint64_t { 1 } << 30), ago(2 * day)));
    E2E_REQUIRE(make_file(dcim + "/c-ahead.mp4", page, after_2038));

    DaemonOptions options;
    options.statx_as = GetParam().statx_as;
    const int reserve = 100; // more than the card holds
    Daemon daemon(args(dcim, reserve), options);
    EXPECT_TRUE(daemon.wait_for(nothing_left, deadline));
    EXPECT_EQ(daemon.wait_exit(deadline), exited(0));
    EXPECT_EQ(file_lines(daemon.out()),
        (std::vector<std::string> { deleted(reserve, dcim + "/a-old.mp4"),
            deleted(reserve, dcim + "/b-long.mp4"), deleted(reserve, dcim + "/c-ahead.mp4") }))
        << daemon.out();
    EXPECT_EQ(list_tree(dcim), std::vector<std::string> {});
}

INSTANTIATE_TEST_SUITE_P(Cards, WideStatus,
    testing::Values(StatusCase { "statx", "" }, StatusCase { "fstatat", "enosys" }), case_name<StatusCase>);

// The folder such a camera wrote into is dated 2040 too: it is kept free
// like any other, whether it comes from the command line or the file.
TEST_F(WideNumbers, MonitoredDirectoryDatedAfter2038IsKeptFree)
{
    overlay_etc();
    E2E_REQUIRE(mount_tmpfs(card(), 16 * MB));
    const std::string dcim = card() + "/DCIM";
    E2E_REQUIRE(write_text("/etc/roomwarden.conf", "monitor:" + dcim + "\nreserve:100"));

    for (const bool from_file : { false, true }) {
        SCOPED_TRACE(from_file ? "from /etc/roomwarden.conf" : "from -m");
        E2E_REQUIRE(make_file(dcim + "/old.mp4", page, ago(3 * day)));
        E2E_REQUIRE(set_mtime(dcim, after_2038));
        Daemon daemon(from_file ? std::vector<std::string> {} : args(dcim, 100));
        EXPECT_TRUE(daemon.wait_for(deleted(100, dcim + "/old.mp4"), deadline));
        EXPECT_EQ(daemon.wait_exit(deadline), exited(0));
    }
}

// The configuration the daemon itself wrote while the clock said 2040 (or
// any file of that date) is read at the next start like any other, and
// written again when options are given.
TEST_F(WideNumbers, ConfigurationDatedAfter2038IsReadAndWritten)
{
    overlay_etc();
    E2E_REQUIRE(mount_tmpfs(card(), 16 * MB));
    const std::string file = "/etc/roomwarden.conf";
    for (const bool options : { false, true }) {
        SCOPED_TRACE(options ? "with options" : "without options");
        E2E_REQUIRE(write_text(file, "monitor:" + card() + "\nreserve:7"));
        E2E_REQUIRE(set_mtime(file, after_2038));
        const int reserve = options ? 9 : 7;
        Daemon daemon(options ? std::vector<std::string> { "-m", card(), "-r", "9", "-c", file }
                              : std::vector<std::string> {});
        EXPECT_TRUE(daemon.wait_for(summary(card(), reserve), deadline));
        EXPECT_EQ(read_text(file), "monitor:" + card() + "\nreserve:" + std::to_string(reserve));
        EXPECT_EQ(daemon.count(unusable_file(file)), 0u) << daemon.out();
    }
}

// A wait of the daemon keeps its whole length where time_t is 64 bits on a
// 32-bit processor too (the kernel's waits take such times only through
// their own calls for them). After a search that finds nothing deletable the
// daemon pauses 3 seconds before it ends; measured from before its start,
// the run can only seem longer than it is.
TEST_F(WideNumbers, PauseBeforeTheEndLastsItsThreeSeconds)
{
    E2E_REQUIRE(mount_tmpfs(card(), 16 * MB));
    E2E_REQUIRE(make_dir(card() + "/DCIM"));
    const auto start = std::chrono::steady_clock::now();
    Daemon daemon(args(card() + "/DCIM", 100));
    EXPECT_TRUE(daemon.wait_for(nothing_left, deadline));
    EXPECT_EQ(daemon.wait_exit(deadline), exited(0));
    EXPECT_GE(seconds_since(start), 3.0) << daemon.out();
}

// xfs numbers the inodes of each allocation group after the last one of the
// group before, and puts new directories in turn into the next group: on a
// file system of some terabytes, directories soon have numbers above 2^32.
// The image is sparse; what mkfs.xfs writes of it (64 MiB of log, the
// groups' headers) sits on a tmpfs of the test's own.
class XfsCard : public WideNumbers {
protected:
    void TearDown() override
    {
        if (mounted_)
            umount2(card().c_str(), MNT_DETACH);
        WideNumbers::TearDown();
    }

    void mount_xfs(const std::string& dir, uint64_t size_bytes)
    {
        E2E_FIND_TOOL(mkfs, "mkfs.xfs", "xfsprogs");
        E2E_FIND_TOOL(mount_tool, "mount", "mount");
        if (access("/dev/loop-control", F_OK) != 0)
            GTEST_SKIP() << "no /dev/loop-control: this kernel has no loop devices";
        if (!kernel_has_fs("xfs"))
            GTEST_SKIP() << "this kernel has no xfs";
        ASSERT_NO_FATAL_FAILURE(mount_tmpfs(path("images"), 256 * MB));
        const std::string image = path("images/card.xfs");
        ASSERT_TRUE(make_sparse(image, size_bytes, time(nullptr)));
        // Every setting given, none left to the host's defaults: 4 KiB
        // blocks, 512-byte inodes (8 to a block), four groups of 0.75 TiB
        // each, so that the third group's inode numbers begin above 2^32.
        ASSERT_TRUE(run({ mkfs, "-q", "-f", "-b", "size=4096", "-m", "crc=1", "-i", "size=512", "-d",
            "agcount=4", "-l", "size=64m", image }));
        ASSERT_NO_FATAL_FAILURE(make_dir(dir));
        ASSERT_TRUE(run({ mount_tool, "-t", "xfs", "-o", "loop,inode64", image, dir }));
        mounted_ = true;
    }

    // Makes top-level directories until one has an inode number above 2^32,
    // removes the others, and returns it.
    std::string dir_above_32_bits()
    {
        std::vector<std::string> made;
        std::string found;
        for (int i = 0; i < 8 && found.empty(); ++i) {
            std::string dir = card() + "/dir" + std::to_string(i);
            make_dir(dir);
            struct stat status;
            if (stat(dir.c_str(), &status) == 0 && static_cast<uint64_t>(status.st_ino) >= beyond_32_bits)
                found = dir;
            else
                made.push_back(dir);
        }
        for (const std::string& dir : made)
            rmdir(dir.c_str());
        return found;
    }

    bool mounted_ = false;
};

class WideInodes : public XfsCard, public testing::WithParamInterface<const char*> { };

// The recorder's folders lie in a directory whose inode number is above 2^32,
// the monitored directory itself or a folder below it: their clips are
// found, oldest first, as anywhere else.
TEST_P(WideInodes, FoldersOfDirectoriesNumberedAbove2To32AreSearched)
{
    const bool monitored_itself = std::string(GetParam()) == "monitored_dir";
    E2E_REQUIRE(mount_xfs(card(), 3 * TiB));
    const std::string wide = dir_above_32_bits();
    ASSERT_NE(wide, "") << "no directory got an inode number above 2^32";
    const std::string hour = wide + "/2026-12-28/08";
    E2E_REQUIRE(make_file(hour + "/clip-082000.mp4", page, ago(3 * day)));
    E2E_REQUIRE(make_file(hour + "/clip-084000.mp4", page, ago(2 * day)));
    E2E_REQUIRE(set_mtime(hour, ago(2 * day)));
    E2E_REQUIRE(set_mtime(wide + "/2026-12-28", ago(2 * day)));

    const std::string monitored = monitored_itself ? wide : card();
    const int reserve = 4 * 1024 * 1024; // 4 TiB: more than the disk holds
    Daemon daemon(args(monitored, reserve));
    EXPECT_TRUE(daemon.wait_for(nothing_left, deadline));
    EXPECT_EQ(daemon.wait_exit(deadline), exited(0));
    EXPECT_EQ(file_lines(daemon.out()),
        (std::vector<std::string> {
            deleted(reserve, hour + "/clip-082000.mp4"), deleted(reserve, hour + "/clip-084000.mp4") }))
        << daemon.out();
}

// A configuration kept on such a disk (beside the recordings, on a data
// partition) has an inode number above 2^32, like the temporaries its
// writes leave when interrupted: it is read and written as anywhere else,
// and those temporaries are removed.
TEST_F(XfsCard, ConfigurationNumberedAbove2To32IsWrittenAndItsLeftoversRemoved)
{
    E2E_REQUIRE(mount_xfs(card(), 3 * TiB));
    const std::string wide = dir_above_32_bits();
    ASSERT_NE(wide, "") << "no directory got an inode number above 2^32";
    const std::string file = wide + "/roomwarden.conf";
    const std::string leftover = wide + "/.roomwarden.conf.a1B2c3.new";
    E2E_REQUIRE(write_text(file, "monitor:/old\nreserve:5"));
    E2E_REQUIRE(write_text(leftover, "half a file from befo"));
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0) << strerror(errno);
    ASSERT_GE(static_cast<uint64_t>(status.st_ino), beyond_32_bits) << "xfs put the file elsewhere";

    Daemon daemon({ "-m", card(), "-r", "9", "-c", file });
    EXPECT_TRUE(daemon.wait_for(summary(card(), 9), deadline));
    EXPECT_EQ(read_text(file), "monitor:" + card() + "\nreserve:9");
    EXPECT_FALSE(exists(leftover)) << "the interrupted write's temporary is still there";
}

INSTANTIATE_TEST_SUITE_P(Xfs, WideInodes, testing::Values("monitored_dir", "folder_below"),
    [](const testing::TestParamInfo<const char*>& row) { return std::string(row.param); });

} // namespace
