// Tests of the fault-injection tools themselves (faultfs and the strace
// tracer), on ordinary programs, so that a failing fault test points at the
// daemon and not at its instruments.

#include "faults.h"
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

class FaultFsTest : public E2eTest {
protected:
    std::string backing() const { return path("backing"); }
    std::string mnt() const { return path("mnt"); }
    std::string work() const { return path("faultfs"); }
};

TEST_F(FaultFsTest, PassesTheDirectoryThroughAndFailsWhatItIsTold)
{
    E2E_REQUIRE(mount_tmpfs(backing(), 8 * MB));
    E2E_REQUIRE(make_file(backing() + "/dir/old", 2 * MB, ago(3600)));
    FaultFs fs;
    E2E_REQUIRE(fs.mount(backing(), mnt(), work()));

    // The same tree, times, inode numbers and free space as the backing
    // directory; changes made through it land there.
    EXPECT_EQ(list_tree(mnt()), (std::vector<std::string> { "dir/", "dir/old" }));
    struct stat through, direct;
    ASSERT_EQ(lstat((mnt() + "/dir/old").c_str(), &through), 0) << strerror(errno);
    ASSERT_EQ(lstat((backing() + "/dir/old").c_str(), &direct), 0) << strerror(errno);
    EXPECT_EQ(through.st_ino, direct.st_ino);
    EXPECT_EQ(through.st_mtime, direct.st_mtime);
    EXPECT_EQ(through.st_size, direct.st_size);
    EXPECT_EQ(free_mb(mnt()), free_mb(backing()));
    E2E_REQUIRE(make_file(mnt() + "/dir/new", 1 * MB));
    EXPECT_TRUE(exists(backing() + "/dir/new"));
    ASSERT_EQ(unlink((mnt() + "/dir/new").c_str()), 0) << strerror(errno);
    EXPECT_FALSE(exists(backing() + "/dir/new"));

    // A rule for one path leaves the others alone, and is logged.
    E2E_REQUIRE(fs.set_rules("unlink error 5 path=/dir/old\n"));
    E2E_REQUIRE(make_file(mnt() + "/dir/other", 4096));
    EXPECT_EQ(unlink((mnt() + "/dir/other").c_str()), 0) << strerror(errno);
    EXPECT_EQ(unlink((mnt() + "/dir/old").c_str()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(exists(backing() + "/dir/old"));
    EXPECT_EQ(fs.logged("failed unlink /dir/old 5"), 1u) << fs.log();

    // A file system without size.
    E2E_REQUIRE(fs.set_rules("statfs zero\n"));
    struct statvfs usage;
    ASSERT_EQ(statvfs(mnt().c_str(), &usage), 0) << strerror(errno);
    EXPECT_EQ(usage.f_blocks, 0u);
    EXPECT_EQ(usage.f_bavail, 0u);

    // A rule only for another process leaves this one alone.
    E2E_REQUIRE(fs.set_rules("statfs error 5 pid=" + std::to_string(getpid() + 100000) + "\n"));
    EXPECT_EQ(statvfs(mnt().c_str(), &usage), 0) << strerror(errno);
    E2E_REQUIRE(fs.set_rules(""));
    EXPECT_EQ(unlink((mnt() + "/dir/old").c_str()), 0) << strerror(errno);
}

// A blocked call ends at once when the kernel interrupts it (a fatal signal
// here: stat keeps the default actions), a hung one only when its time is up.
struct HoldCase {
    const char* name;
    std::string action;
    bool interruptible;
};

void PrintTo(const HoldCase& c, std::ostream* out)
{
    *out << c.name;
}

class FaultFsHold : public FaultFsTest, public testing::WithParamInterface<HoldCase> { };

TEST_P(FaultFsHold, BlockedCallsAnswerInterruptsOnlyWhenTold)
{
    const HoldCase& c = GetParam();
    E2E_REQUIRE(mount_tmpfs(backing(), 4 * MB));
    FaultFs fs;
    E2E_REQUIRE(fs.mount(backing(), mnt(), work()));
    E2E_REQUIRE(fs.set_rules("statfs " + c.action + " 3\n"));

    Daemon stat(Program { "stat" }, { "-f", mnt() });
    ASSERT_TRUE(fs.wait_logged("blocked statfs /", 1, 10));
    auto signalled = Clock::now();
    stat.signal(SIGUSR1);
    ASSERT_EQ(stat.wait_exit(10), killed_by(SIGUSR1));
    auto took = Clock::now() - signalled;
    if (c.interruptible) {
        EXPECT_LT(took, std::chrono::duration<double>(1.0 * time_scale()));
        EXPECT_EQ(fs.logged("interrupted statfs /"), 1u) << fs.log();
    } else {
        EXPECT_GT(took, std::chrono::milliseconds(2000));
        EXPECT_EQ(fs.logged("resumed statfs /"), 1u) << fs.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultFsHold,
    testing::Values(HoldCase { "block", "block", true }, HoldCase { "hang", "hang", false }),
    [](const testing::TestParamInfo<HoldCase>& hold) { return std::string(hold.param.name); });

class TracerTest : public E2eTest { };

TEST_F(TracerTest, InjectsIntoTheNthCallOnTheGivenPathOnlyAndDetaches)
{
    // One long-lived process measuring two paths in turn, a line per call.
    const std::string watched = path("watched");
    const std::string other = path("other");
    E2E_REQUIRE(make_dir(watched));
    E2E_REQUIRE(make_dir(other));
    const std::string script = "import os, sys, time\n"
                               "while True:\n"
                               "    for name, where in (('w', sys.argv[1]), ('o', sys.argv[2])):\n"
                               "        try:\n"
                               "            os.statvfs(where)\n"
                               "            print(name, 'ok', flush=True)\n"
                               "        except OSError as error:\n"
                               "            print(name, 'errno', error.errno, flush=True)\n"
                               "    time.sleep(0.05)\n";
    Daemon probe(Program { "/usr/bin/python3" }, { "-c", script, watched, other });
    ASSERT_TRUE(probe.wait_for("o ok\n", 10));

    std::string trace;
    {
        Tracer tracer(
            probe.pid(), { "-e", "trace=statfs", "-e", "inject=statfs:error=EIO:when=3", "-P", watched });
        ASSERT_TRUE(tracer.attached());
        ASSERT_TRUE(tracer.wait_injected(1, 10));
        ASSERT_TRUE(probe.wait_for("w errno 5\n", 10));
        size_t seen = probe.count("w ok\n");
        ASSERT_TRUE(probe.wait_for_count("w ok\n", seen + 3, 10));
        trace = tracer.trace();
    }
    // Exactly the third call on that path after attaching failed; calls on
    // the other path were neither traced nor counted, and the process runs on
    // untouched once the tracer is gone.
    std::vector<std::string> calls = lines_starting(trace.substr(trace.find('\n') + 1), "");
    std::vector<std::string> statfs_calls;
    for (const std::string& line : calls)
        if (line.find("statfs(") != std::string::npos)
            statfs_calls.push_back(line);
    ASSERT_GE(statfs_calls.size(), 4u) << trace;
    for (size_t i = 0; i < statfs_calls.size(); ++i) {
        EXPECT_NE(statfs_calls[i].find(watched), std::string::npos) << statfs_calls[i];
        EXPECT_EQ(statfs_calls[i].find("(INJECTED)") != std::string::npos, i == 2) << statfs_calls[i];
    }
    EXPECT_EQ(probe.count("w errno 5\n"), 1u) << probe.out();
    EXPECT_EQ(probe.count("o errno"), 0u) << probe.out();
    size_t after = probe.count("w ok\n");
    EXPECT_TRUE(probe.wait_for_count("w ok\n", after + 2, 10));
    EXPECT_TRUE(probe.running());
}

} // namespace
