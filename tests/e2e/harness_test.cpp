// Tests of the harness itself, on /bin/sh scripts and on its own mounts, so
// that a failing daemon test points at the daemon and not at its tools.

#include "harness.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/magic.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

using namespace e2e;

constexpr long fuse_magic = 0x65735546;

// Whether `path` is the top of a file system other than its parent's.
bool mount_point(const std::string& path)
{
    struct stat top, parent;
    return stat(path.c_str(), &top) == 0 && stat((path + "/..").c_str(), &parent) == 0
        && top.st_dev != parent.st_dev;
}

e2e::Daemon shell(const std::string& script, const std::string& cwd = "")
{
    return e2e::Daemon(Program { "/bin/sh" }, { "-c", script }, cwd);
}

// Whether `command` succeeds in the mount namespace of this process's parent
// (ctest, or the shell that started the tests), i.e. as the host sees it.
// nsenter does the joining: a test running under an emulator has helper
// threads, and setns() refuses to move a multi-threaded process.
bool outside(const std::vector<std::string>& command)
{
    std::string parent_ns = "/proc/" + std::to_string(getppid()) + "/ns/mnt";
    struct stat ours, theirs;
    if (stat("/proc/self/ns/mnt", &ours) != 0 || stat(parent_ns.c_str(), &theirs) != 0) {
        ADD_FAILURE() << "stat mount namespaces: " << strerror(errno);
        return false;
    }
    if (ours.st_ino == theirs.st_ino) {
        ADD_FAILURE() << "the test shares its parent's mount namespace";
        return false;
    }
    std::vector<std::string> argv = { "nsenter", "--mount=" + parent_ns, "--" };
    testing::AssertionResult joined = run({ argv[0], argv[1], "true" });
    if (!joined) {
        ADD_FAILURE() << joined.message();
        return false;
    }
    argv.insert(argv.end(), command.begin(), command.end());
    return run(argv);
}

bool make_dir_quietly(const std::string& dir)
{
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// The loop devices ("loop3") whose backing file lies below `dir`.
std::vector<std::string> loops_backed_below(const std::string& dir)
{
    std::vector<std::string> found;
    if (DIR* block = opendir("/sys/block")) {
        while (const dirent* entry = readdir(block)) {
            std::string name = entry->d_name;
            std::ifstream backing("/sys/block/" + name + "/loop/backing_file");
            std::string file;
            if (name.rfind("loop", 0) == 0 && std::getline(backing, file) && file.rfind(dir + "/", 0) == 0)
                found.push_back(name);
        }
        closedir(block);
    }
    return found;
}

// Clean-up for a test that found a leaked exFAT mount: aborting the FUSE
// connection on each loop device lets the kernel finish the unmount and free
// the device, so that a failing run leaves no hung driver on the machine.
// A connection is named after its device number in the kernel's encoding.
void abort_fuse_connections(const std::vector<std::string>& loops, const std::string& control)
{
    if (!make_dir_quietly(control) || mount("fusectl", control.c_str(), "fusectl", 0, nullptr) != 0)
        return;
    for (const std::string& loop : loops) {
        std::ifstream number("/sys/block/" + loop + "/dev");
        unsigned major = 0, minor = 0;
        char colon;
        if (number >> major >> colon >> minor)
            std::ofstream(control + "/" + std::to_string(major << 20 | minor) + "/abort") << 1;
    }
    umount2(control.c_str(), MNT_DETACH);
}

// Gone, or a zombie that no longer runs (reaped by whoever adopted it).
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// ---- Programs ------------------------------------------------------------

class ProgramTest : public E2eTest { };

TEST_F(ProgramTest, OutputIsCapturedPerStreamAndAwaited)
{
    // The script holds back its second part until the test creates "go" in
    // its working directory, so the first wait must fail and the second must
    // see output that appeared only while it waited.
    auto program = shell("if read -r line; then echo stdin-had-data; else echo stdin-empty; fi\n"
                         "echo first; echo oops >&2\n"
                         "while [ ! -e go ]; do sleep 0.02; done\n"
                         "echo second; echo second; exec sleep 1000",
        scratch());
    ASSERT_TRUE(program.wait_for("first\n", 10));
    EXPECT_FALSE(program.wait_for("second", 0.3));
    EXPECT_TRUE(program.running());

    E2E_REQUIRE(write_text(path("go"), ""));
    ASSERT_TRUE(program.wait_for_count("second\n", 2, 10));
    EXPECT_FALSE(program.wait_for_count("second\n", 3, 0.2));
    EXPECT_EQ(program.out(), "stdin-empty\nfirst\nsecond\nsecond\n");
    EXPECT_EQ(program.count("second"), 2u);
    EXPECT_TRUE(wait_until([&] { return program.err() == "oops\n"; }, 10)) << program.err();
    EXPECT_TRUE(program.running());
}

TEST_F(ProgramTest, ExitStatusAndSignalDeathAreToldApart)
{
    const struct {
        const char* script;
        Exit expected;
    } cases[] = {
        { "exit 0", exited(0) },
        { "exit 3", exited(3) },
        { "exit 137", exited(137) }, // what a shell reports for SIGKILL, but a plain exit
        { "kill -TERM $$", killed_by(SIGTERM) },
        { "kill -KILL $$", killed_by(SIGKILL) },
        // The child runs with default dispositions even if ours ignore SIGINT.
        { "kill -INT $$; sleep 1000", killed_by(SIGINT) },
    };
    // Ignored here, as in a job started in the background by a shell.
    struct sigaction ignore, saved;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &saved);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto program = shell(c.script);
        EXPECT_EQ(program.wait_exit(10), c.expected);
        EXPECT_FALSE(program.running());
    }
    sigaction(SIGINT, &saved, nullptr);
    EXPECT_NE(exited(137), killed_by(SIGKILL));
}

TEST_F(ProgramTest, EverythingWrittenBeforeExitIsThereAfterWaitExit)
{
    // Far more than a pipe buffer holds: the program would block without the
    // background reader, and the last lines arrive just before it ends.
    auto program
        = shell("i=0; while [ $i -lt 20000 ]; do echo line $i; echo err $i >&2; i=$((i+1)); done; exit 5");
    ASSERT_EQ(program.wait_exit(30), exited(5));
    EXPECT_EQ(program.count("line "), 20000u);
    EXPECT_TRUE(program.out().ends_with("line 19999\n"));
    EXPECT_TRUE(program.err().ends_with("err 19999\n"));
}

TEST_F(ProgramTest, SignalsReachTheProgram)
{
    auto program = shell("trap 'echo got TERM; exit 7' TERM; echo ready; while :; do sleep 0.02; done");
    ASSERT_TRUE(program.wait_for("ready\n", 10));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(10), exited(7));
    EXPECT_EQ(program.out(), "ready\ngot TERM\n");
}

TEST_F(ProgramTest, WaitExitGivesUpAtItsDeadline)
{
    auto program = shell("exec sleep 1000");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(program.wait_exit(0.3), Exit {});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(program.running());
}

TEST_F(ProgramTest, WaitForFailsAtOnceWhenTheProgramEnds)
{
    auto program = shell("echo done");
    auto start = std::chrono::steady_clock::now();
    testing::AssertionResult seen = program.wait_for("never printed", 60);
    EXPECT_FALSE(seen);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(std::string(seen.message()).find("closed its stdout"), std::string::npos) << seen.message();
    EXPECT_NE(std::string(seen.message()).find("done"), std::string::npos) << seen.message();
}

TEST_F(ProgramTest, DestructorKillsTheWholeProcessGroup)
{
    pid_t leader = -1, background = -1;
    {
        // The background child keeps the pipes open; ending must not wait for them.
        auto program = shell("sleep 1000 & echo $!; wait");
        ASSERT_TRUE(program.wait_for("\n", 10));
        leader = program.pid();
        background = std::stoi(program.out());
    }
    EXPECT_TRUE(ended(leader));
    EXPECT_TRUE(wait_until([&] { return ended(background); }, 10)) << "pid " << background;
}

TEST_F(ProgramTest, StartFailuresAreReported)
{
    EXPECT_NONFATAL_FAILURE(
        {
            e2e::Daemon program(Program { "/nonexistent/e2e-program" }, {});
            EXPECT_FALSE(program.running());
            EXPECT_FALSE(program.wait_for("x", 10));
        },
        "cannot start /nonexistent/e2e-program: No such file or directory");
    EXPECT_NONFATAL_FAILURE(
        {
            e2e::Daemon program(Program { "/bin/sh" }, { "-c", "true" }, "/nonexistent");
        },
        "cannot start /bin/sh -c true in /nonexistent");
}

// ---- Files ---------------------------------------------------------------

class FilesTest : public E2eTest { };

TEST_F(FilesTest, FilesDirectoriesAndTimes)
{
    const time_t old = ago(10 * 86400), older = ago(20 * 86400);
    const std::string top = path("top");
    E2E_REQUIRE(make_file(top + "/a/b/clip.mp4", 5000, old));
    E2E_REQUIRE(make_dir(top + "/empty", older));
    E2E_REQUIRE(write_text(top + "/note.txt", "hello\n"));
    ASSERT_EQ(symlink("missing", (top + "/dangling").c_str()), 0);
    E2E_REQUIRE(set_mtime(top + "/dangling", old)); // the link's own time
    E2E_REQUIRE(set_mtime(top + "/a", older)); // after its content

    struct stat clip, a, empty, link;
    ASSERT_EQ(lstat((top + "/a/b/clip.mp4").c_str(), &clip), 0);
    ASSERT_EQ(lstat((top + "/a").c_str(), &a), 0);
    ASSERT_EQ(lstat((top + "/empty").c_str(), &empty), 0);
    ASSERT_EQ(lstat((top + "/dangling").c_str(), &link), 0);
    EXPECT_EQ(clip.st_size, 5000);
    EXPECT_GE(clip.st_blocks * 512, 5000) << "sparse";
    EXPECT_EQ(clip.st_mtime, old);
    EXPECT_EQ(a.st_mtime, older);
    EXPECT_EQ(empty.st_mtime, older);
    EXPECT_EQ(link.st_mtime, old);
    EXPECT_EQ(read_text(top + "/a/b/clip.mp4").find('\0'), std::string::npos);
    EXPECT_EQ(read_text(top + "/note.txt"), "hello\n");

    EXPECT_TRUE(exists(top + "/dangling"));
    EXPECT_FALSE(exists(top + "/nothing"));
    EXPECT_EQ(list_tree(top),
        (std::vector<std::string> { "a/", "a/b/", "a/b/clip.mp4", "dangling", "empty/", "note.txt" }));
}

// ---- Cards ---------------------------------------------------------------

class CardTest : public E2eTest, public testing::WithParamInterface<Card> {
protected:
    void mount_card(const std::string& dir, uint64_t size) { E2eTest::mount_card(GetParam(), dir, size); }
    long magic() const
    {
        switch (GetParam()) {
        case Card::tmpfs:
            return TMPFS_MAGIC;
        case Card::ext4:
        case Card::ext4_seconds:
            return EXT4_SUPER_MAGIC;
        case Card::exfat:
            return fuse_magic;
        case Card::xfs:
            return XFS_SUPER_MAGIC;
        case Card::btrfs:
            return BTRFS_SUPER_MAGIC;
        }
        return 0;
    }
    // mkfs.xfs makes nothing smaller.
    uint64_t size_made(uint64_t size) const { return GetParam() == Card::xfs ? std::max<uint64_t>(size, 300 * MB) : size; }
};

TEST_P(CardTest, FreeSpaceFollowsRealDataAndUnmountReleasesTheCard)
{
    const std::string card = path("card");
    E2E_REQUIRE(mount_card(card, 64 * MB));
    ASSERT_TRUE(mount_point(card));
    ASSERT_EQ(fs_type(card), magic());
    EXPECT_FALSE(outside({ "mountpoint", "-q", card }));

    const uint64_t before = free_mb(card);
    if (GetParam() == Card::tmpfs)
        EXPECT_EQ(before, 64u);
    else
        EXPECT_TRUE(before > size_made(64 * MB) / MB / 2 && before < size_made(64 * MB) / MB) << before;

    E2E_REQUIRE(make_file(card + "/clips/one.mp4", 3 * MB, ago(3600)));
    E2E_REQUIRE(sync_card(card));
    EXPECT_EQ(free_mb(card), before - 3);
    ASSERT_EQ(unlink((card + "/clips/one.mp4").c_str()), 0);
    E2E_REQUIRE(sync_card(card));
    EXPECT_TRUE(wait_until([&] { return free_mb(card) == before; }, 10)) << free_mb(card) << " of " << before;

    E2E_REQUIRE(unmount(card));
    EXPECT_FALSE(mount_point(card));
    EXPECT_TRUE(wait_until([&] { return loops_backed_below(scratch()).empty(); }, 10))
        << testing::PrintToString(loops_backed_below(scratch()));

    // A fresh card in the same slot starts empty.
    E2E_REQUIRE(mount_card(card, 64 * MB));
    EXPECT_EQ(free_mb(card), before);
}

INSTANTIATE_TEST_SUITE_P(Cards, CardTest, testing::Values(Card::tmpfs, Card::ext4, Card::exfat, Card::xfs, Card::btrfs), card_name);

// ---- Default paths -------------------------------------------------------

class DefaultPathsTest : public E2eTest { };

TEST_F(DefaultPathsTest, EtcChangesLandInTheUpperDirOnly)
{
    E2E_REQUIRE(overlay_etc());
    const std::string probe = "/etc/roomwarden-e2e-probe.conf";
    E2E_REQUIRE(write_text(probe, "monitor:/storage/sda1"));
    EXPECT_EQ(read_text(etc_upper() + "/roomwarden-e2e-probe.conf"), "monitor:/storage/sda1");
    EXPECT_FALSE(outside({ "test", "-e", probe }));

    // The host's files show through, and deleting one leaves a whiteout.
    ASSERT_TRUE(exists("/etc/passwd"));
    ASSERT_EQ(unlink("/etc/passwd"), 0);
    EXPECT_FALSE(exists("/etc/passwd"));
    struct stat whiteout;
    ASSERT_EQ(lstat((etc_upper() + "/passwd").c_str(), &whiteout), 0);
    EXPECT_TRUE(S_ISCHR(whiteout.st_mode) && whiteout.st_rdev == makedev(0, 0));
    EXPECT_TRUE(outside({ "test", "-e", "/etc/passwd" }));
}

TEST_F(DefaultPathsTest, StorageIsAPrivateTmpfs)
{
    E2E_REQUIRE(mount_storage(16 * MB));
    EXPECT_EQ(fs_type("/storage"), TMPFS_MAGIC);
    EXPECT_EQ(free_mb("/storage"), 16u);
    E2E_REQUIRE(make_dir("/storage/sda1"));
    EXPECT_FALSE(outside({ "test", "-e", "/storage/sda1" }));
    EXPECT_FALSE(outside({ "mountpoint", "-q", "/storage" }));
}

// ---- Teardown ------------------------------------------------------------

// A fixture driven by hand, to look at what its TearDown leaves.
class Inner : public E2eTest {
public:
    void TestBody() override { }
    using E2eTest::mount_exfat_image;
    using E2eTest::mount_ext4_image;
    using E2eTest::mount_storage;
    using E2eTest::mount_tmpfs;
    using E2eTest::overlay_etc;
    using E2eTest::scratch;
    using E2eTest::SetUp;
    using E2eTest::TearDown;
};

class TeardownTest : public E2eTest { };

TEST_F(TeardownTest, PassingTestLeavesNoMountDeviceOrScratch)
{
    Inner inner;
    E2E_REQUIRE(inner.SetUp());
    const std::string dir = inner.scratch();
    ASSERT_NE(dir, scratch());
    E2E_REQUIRE(inner.mount_tmpfs(dir + "/card", 8 * MB));
    E2E_REQUIRE(make_file(dir + "/card/clip.mp4", MB));
    E2E_REQUIRE(inner.overlay_etc());
    E2E_REQUIRE(write_text("/etc/roomwarden-e2e-probe.conf", ""));
    E2E_REQUIRE(inner.mount_storage(8 * MB));
    E2E_REQUIRE(inner.mount_ext4_image(dir + "/ext4", 16 * MB));
    E2E_REQUIRE(inner.mount_exfat_image(dir + "/exfat", 16 * MB));
    // A card on a card, so the order of unmounting matters.
    E2E_REQUIRE(inner.mount_tmpfs("/storage/sda1", 4 * MB));
    ASSERT_EQ(loops_backed_below(dir).size(), 2u) << testing::PrintToString(loops_backed_below(dir));

    inner.TearDown();
    EXPECT_FALSE(exists(dir));
    EXPECT_FALSE(mount_point("/etc"));
    EXPECT_FALSE(exists("/etc/roomwarden-e2e-probe.conf"));
    EXPECT_FALSE(mount_point("/storage"));
    EXPECT_TRUE(wait_until([&] { return loops_backed_below(dir).empty(); }, 10))
        << testing::PrintToString(loops_backed_below(dir));
    // The FUSE driver was this process's only child, and it has been reaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(TeardownTest, KilledTestLeavesNoMountDeviceOrProcess)
{
    // The child stands for a test killed before its TearDown (by ctest's
    // timeout, or a crash): it mounts both card images, starts a program,
    // reports, and waits to be killed.
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t test = fork();
    if (test == 0) {
        Inner inner;
        inner.SetUp();
        if (!HasFatalFailure() && !IsSkipped())
            inner.mount_ext4_image(inner.scratch() + "/ext4", 16 * MB);
        if (!HasFatalFailure() && !IsSkipped())
            inner.mount_exfat_image(inner.scratch() + "/exfat", 16 * MB);
        std::string line = IsSkipped() ? "skipped\n" : "failed\n";
        if (HasFatalFailure() || IsSkipped()) {
            (void)!write(report[1], line.data(), line.size());
            _exit(0);
        }
        e2e::Daemon program(Program { "/bin/sh" }, { "-c", "exec sleep 1000" });
        line = inner.scratch() + " " + std::to_string(program.pid()) + "\n";
        (void)!write(report[1], line.data(), line.size());
        for (;;)
            pause();
    }
    ASSERT_GT(test, 0) << strerror(errno);
    close(report[1]);
    pollfd ready = { report[0], POLLIN, 0 };
    EXPECT_TRUE(wait_until([&] { return poll(&ready, 1, 0) == 1; }, 30));
    char text[4096] = {};
    ssize_t got = ready.revents ? read(report[0], text, sizeof text - 1) : 0;
    close(report[0]);
    kill(test, SIGKILL);
    waitpid(test, nullptr, 0);

    std::string line(text, got > 0 ? static_cast<size_t>(got) : 0);
    if (line == "skipped\n")
        GTEST_SKIP() << "no card tools (see the Cards tests)";
    size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << "the child could not set up: " << line;
    const std::string dir = line.substr(0, space);
    const pid_t program = std::stoi(line.substr(space + 1));

    if (!wait_until([&] { return ended(program); }, 10)) {
        ADD_FAILURE() << "pid " << program << " outlived the test";
        kill(program, SIGKILL);
    }
    bool released = wait_until([&] { return loops_backed_below(dir).empty(); }, 10);
    EXPECT_TRUE(released) << testing::PrintToString(loops_backed_below(dir));
    if (!released)
        abort_fuse_connections(loops_backed_below(dir), path("fusectl"));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace
