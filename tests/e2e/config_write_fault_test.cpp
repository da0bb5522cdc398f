// End-to-end tests of the configuration file as the daemon writes it at
// start-up (options given on the command line are written back) when the
// writing goes wrong: a single call of the write fails, or the daemon is
// killed with SIGKILL at any moment of it. After every such fault the file
// holds the complete old content or the complete new content, byte for
// byte, keeps its permission bits, and the temporary files an interrupted
// write leaves are removed by the next write, so their number stays bounded.
//
// The file lives in a directory of its own (cfg/), so that everything else
// found there is a temporary of the daemon's. Calls are located in a first
// traced run by what they touch (strace -y prints the path of every
// descriptor), not by where they stand in the daemon's code.

#include "faults.h"
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

const std::string old_content = "monitor:/somewhere/else\nignore:keep\nreserve:1";

// One system call as strace printed it: the calling thread, the call's name,
// which call of that name in that thread it is (1 for the first, as strace's
// when= counts), and its whole line.
struct Call {
    std::string tid;
    std::string name;
    int number;
    std::string line;
};

// The calls in a trace of `strace -f`, in order; the interrupted halves of
// calls that another thread cut in two count once, where they began.
std::vector<Call> calls_in(const std::string& trace, const std::string& default_tid)
{
    std::vector<Call> calls;
    std::map<std::pair<std::string, std::string>, int> seen;
    for (const std::string& raw : lines_starting(trace, "")) {
        std::string line = raw;
        std::string tid = default_tid;
        if (line.rfind("[pid ", 0) == 0) {
            size_t end = line.find(']');
            tid = line.substr(5, end - 5);
            line = line.substr(end + 2);
        } else if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) {
            size_t end = line.find(' ');
            tid = line.substr(0, end);
            line = line.substr(end + 1);
        }
        size_t paren = line.find('(');
        if (paren == std::string::npos || line.rfind("<...", 0) == 0 || line.rfind("+++", 0) == 0
            || line.rfind("---", 0) == 0 || line.rfind("strace:", 0) == 0)
            continue;
        const std::string name = line.substr(0, paren);
        calls.push_back({ tid, name, ++seen[{ tid, name }], line });
    }
    return calls;
}

// With the 32-bit calls of the same work (fchown32, ftruncate64), for a
// daemon built for a 32-bit processor.
const std::string written_calls
    = "open,openat,creat,write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,fchmod,"
      "fchown,fchown32,ftruncate,ftruncate64,rename,renameat,renameat2,unlink,unlinkat,close,mkdir,link,linkat";

class ConfigWriteTest : public E2eTest {
protected:
    std::string cfg() const { return path("cfg"); }
    std::string conf() const { return cfg() + "/roomwarden.conf"; }
    std::string dcim() const { return path("card/DCIM"); }
    std::string new_content(int reserve) const
    {
        return "monitor:" + dcim() + "\nreserve:" + std::to_string(reserve);
    }
    std::vector<std::string> args(int reserve) const
    {
        return { "-m", dcim(), "-r", std::to_string(reserve), "-c", conf() };
    }

    void SetUp() override
    {
        E2eTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        overlay_etc();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(mount_tmpfs(path("card"), 8 * MB));
        ASSERT_NO_FATAL_FAILURE(make_dir(dcim()));
        ASSERT_NO_FATAL_FAILURE(write_text(conf(), old_content));
        ASSERT_EQ(chmod(conf().c_str(), 0640), 0) << strerror(errno);
    }

    // Everything in cfg/ besides the configuration file.
    std::vector<std::string> temporaries() const
    {
        std::vector<std::string> others = list_tree(cfg());
        others.erase(std::remove(others.begin(), others.end(), "roomwarden.conf"), others.end());
        return others;
    }

    mode_t mode() const
    {
        struct stat status;
        return stat(conf().c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }

    // The configuration file is whole, old or new, and keeps its mode.
    testing::AssertionResult whole(const std::string& old_text, const std::string& new_text) const
    {
        std::string now = read_text(conf());
        if (now != old_text && now != new_text)
            return testing::AssertionFailure() << "the file holds \"" << now << "\", neither the old \""
                                               << old_text << "\" nor the new \"" << new_text << "\"";
        if (mode() != 0640)
            return testing::AssertionFailure() << "mode " << std::oct << mode() << " instead of 640";
        return testing::AssertionSuccess();
    }

    // The calls from the daemon's first touch of cfg/ to its summary, traced
    // in one run that writes the configuration with `reserve`, and the
    // thread that made them.
    std::vector<Call> write_calls(const std::string& traced, int reserve)
    {
        std::vector<Call> window;
        Daemon tracer(Program { "strace" }, traced_daemon({ "-e", "trace=" + traced }, args(reserve)));
        pid_t child = traced_child(tracer.pid(), 10);
        if (!tracer.wait_for(summary_text(dcim(), reserve), 10) || child < 0) {
            ADD_FAILURE() << "the traced daemon did not start";
            return window;
        }
        kill(child, SIGKILL);
        tracer.wait_exit(10);
        bool inside = false;
        for (const Call& call : calls_in(tracer.err(), std::to_string(child))) {
            inside = inside || call.line.find(cfg()) != std::string::npos;
            if (inside && call.line.find("Monitoring directory:") != std::string::npos)
                break;
            if (inside)
                window.push_back(call);
        }
        if (window.empty())
            ADD_FAILURE() << "the daemon never touched " << cfg() << ":\n" << tracer.err();
        return window;
    }
};

// ---- A single call of the write fails ------------------------------------------

struct WriteFault {
    const char* name;
    std::vector<std::string> calls; // the call's possible names
    std::string touches; // what its line holds: TEMP (a temporary in cfg/), CONF, CFG (the directory)
    std::string error;
    bool write_fails; // the daemon must give up this write and retry
};

void PrintTo(const WriteFault& c, std::ostream* out)
{
    *out << c.name;
}

class ConfigWriteFault : public ConfigWriteTest, public testing::WithParamInterface<WriteFault> { };

TEST_P(ConfigWriteFault, FailedCallLeavesTheOldFileWholeUntilARetryWritesTheNewOne)
{
    const WriteFault& c = GetParam();
    std::string traced;
    for (const std::string& name : c.calls)
        traced += (traced.empty() ? "" : ",") + name;
    const std::string marker = c.touches == "TEMP" ? cfg() + "/."
        : c.touches == "CONF"                      ? conf()
                                                   : "<" + cfg() + ">";

    // Where the call is, in a run that writes the file undisturbed.
    const std::vector<Call> calls = write_calls(traced, 1);
    auto found = std::find_if(calls.begin(), calls.end(), [&](const Call& call) {
        return std::find(c.calls.begin(), c.calls.end(), call.name) != c.calls.end()
            && call.line.find(marker) != std::string::npos;
    });
    ASSERT_NE(found, calls.end()) << "no " << traced << " call on " << marker << " while the file is written";
    const std::string name = found->name;
    int number = found->number;
    ASSERT_EQ(read_text(conf()), new_content(1));

    // The same run, with that call failing. Its number as strace counts it
    // may differ from the one its trace shows (under qemu-user, which runs
    // the AArch64 daemon and makes calls of its own): a run whose failure met
    // another call is stopped, and the next is moved by the distance between
    // the two in that run's trace.
    std::optional<Daemon> run;
    for (int attempt = 1;; ++attempt) {
        E2E_REQUIRE(write_text(conf(), old_content));
        run.emplace(Program { "strace" },
            traced_daemon({ "-e", "trace=" + name, "-e",
                              "inject=" + name + ":error=" + c.error + ":when=" + std::to_string(number) },
                args(2)));
        const pid_t child = traced_child(run->pid(), 10);
        ASSERT_GT(child, 0) << run->err();
        ASSERT_TRUE(wait_until([&] { return run->err().find("(INJECTED)") != std::string::npos; }, 10))
            << run->err();
        const std::vector<Call> now = calls_in(run->err(), std::to_string(child));
        auto failed_call = std::find_if(now.begin(), now.end(),
            [](const Call& call) { return call.line.find("(INJECTED)") != std::string::npos; });
        auto meant = std::find_if(now.begin(), now.end(),
            [&](const Call& call) { return call.name == name && call.line.find(marker) != std::string::npos; });
        if (failed_call->line.find(marker) != std::string::npos)
            break;
        ASSERT_LT(attempt, 3) << "the failure never met the call on " << marker << ":\n" << run->err();
        ASSERT_NE(meant, now.end()) << run->err();
        // How far the call meant lies from the one failed, in this run's
        // trace: the distance holds whatever strace counted that the trace
        // does not show.
        number += meant->number - failed_call->number;
        kill(child, SIGKILL);
        run->wait_exit(10);
    }
    Daemon& tracer = *run;
    const std::string failed = "fopen " + conf() + " file fail\n";
    bool whole_throughout = true;
    auto watch = [&](const std::function<bool()>& done) {
        return wait_until(
            [&] {
                whole_throughout = whole_throughout && whole(old_content, new_content(2));
                return done();
            },
            10);
    };
    if (c.write_fails) {
        ASSERT_TRUE(watch([&] { return tracer.count(failed) > 0; })) << tracer.out() << tracer.err();
        EXPECT_EQ(read_text(conf()), old_content) << "the failed write changed the file";
    }
    ASSERT_TRUE(watch([&] { return tracer.count(summary_text(dcim(), 2)) > 0; }))
        << tracer.out() << tracer.err();
    EXPECT_TRUE(whole_throughout) << whole(old_content, new_content(2)).message();
    EXPECT_EQ(read_text(conf()), new_content(2));
    EXPECT_EQ(mode(), 0640u);
    EXPECT_EQ(temporaries(), std::vector<std::string> {});
    EXPECT_NE(tracer.err().find("(INJECTED)"), std::string::npos) << tracer.err();
    if (!c.write_fails) {
        EXPECT_EQ(tracer.count(failed), 0u) << tracer.out();
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ConfigWriteFault,
    testing::Values(WriteFault { "open_temporary_EIO", { "open", "openat", "creat" }, "TEMP", "EIO", true },
        WriteFault { "write_temporary_ENOSPC", { "write", "pwrite64", "writev", "pwritev", "pwritev2" },
            "TEMP", "ENOSPC", true },
        WriteFault { "write_temporary_EIO", { "write", "pwrite64", "writev", "pwritev", "pwritev2" }, "TEMP",
            "EIO", true },
        WriteFault { "fsync_temporary_EIO", { "fsync", "fdatasync" }, "TEMP", "EIO", true },
        WriteFault { "rename_EIO", { "rename", "renameat", "renameat2" }, "CONF", "EIO", true },
        // The new file is in place by then: whatever is done about it, the
        // file is whole.
        WriteFault { "fsync_directory_EIO", { "fsync", "fdatasync" }, "CFG", "EIO", false },
        // A directory that refuses new files: the file is rewritten in place.
        WriteFault { "open_temporary_EACCES", { "open", "openat", "creat" }, "TEMP", "EACCES", false }),
    case_name<WriteFault>);

// A new file that cannot be given the old one's owner (a daemon without
// CAP_CHOWN) must not be renamed into place: the configuration would change
// hands. The old file is rewritten in place instead.
TEST_F(ConfigWriteTest, NewFileThatCannotTakeTheOwnerLeavesTheFileRewrittenInPlace)
{
    ASSERT_EQ(chown(conf().c_str(), 1234, 1235), 0) << strerror(errno);
    struct stat before;
    ASSERT_EQ(stat(conf().c_str(), &before), 0) << strerror(errno);
    Daemon tracer(Program { "strace" },
        traced_daemon({ "-e", "trace=fchown,fchown32", "-e", "inject=fchown,fchown32:error=EPERM" }, args(2)));
    ASSERT_TRUE(tracer.wait_for(summary_text(dcim(), 2), 10)) << tracer.out() << tracer.err();
    EXPECT_NE(tracer.err().find("(INJECTED)"), std::string::npos) << "no fchown was refused:\n"
                                                                  << tracer.err();
    EXPECT_EQ(read_text(conf()), new_content(2));
    struct stat after;
    ASSERT_EQ(stat(conf().c_str(), &after), 0) << strerror(errno);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced, not rewritten";
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 1235u);
    EXPECT_EQ(mode(), 0640u);
    EXPECT_EQ(temporaries(), std::vector<std::string> {});
    EXPECT_EQ(tracer.count("fopen " + conf() + " file fail\n"), 0u) << tracer.out();
}

// ---- Killed at any moment --------------------------------------------------------

struct KillSweep {
    const char* name;
    bool leftover; // a temporary of an earlier write killed before its rename
};

void PrintTo(const KillSweep& c, std::ostream* out)
{
    *out << c.name;
}

class ConfigKillSweep : public ConfigWriteTest, public testing::WithParamInterface<KillSweep> {
protected:
    // A file of cfg/ as found: its name, content and mode.
    struct Left {
        std::string name;
        std::string content;
        mode_t mode;
    };

    // Puts cfg/ back as the sweep starts every run: the old file, and the
    // leftovers, if any, exactly as they were.
    void restore(const std::vector<Left>& leftovers)
    {
        for (const std::string& name : temporaries())
            ASSERT_EQ(unlink((cfg() + "/" + name).c_str()), 0) << name << ": " << strerror(errno);
        ASSERT_NO_FATAL_FAILURE(write_text(conf(), old_content));
        for (const Left& left : leftovers) {
            ASSERT_NO_FATAL_FAILURE(write_text(cfg() + "/" + left.name, left.content));
            ASSERT_EQ(chmod((cfg() + "/" + left.name).c_str(), left.mode), 0) << strerror(errno);
        }
    }
};

TEST_P(ConfigKillSweep, KilledAtEveryCallOfTheWriteLeavesAWholeFileAndFewTemporaries)
{
    // A SIGKILL on entry to each call from the first touch of cfg/ to the
    // summary, one run each from the same start: every state between two
    // calls is reached once. The reserve differs from run to run, so the new
    // content always differs from the old.
    std::vector<Left> leftovers;
    if (GetParam().leftover) {
        Daemon tracer(Program { "strace" },
            traced_daemon({ "-qq", "-e", "trace=rename,renameat,renameat2", "-e",
                              "inject=rename,renameat,renameat2:signal=SIGKILL:when=1" },
                args(50)));
        ASSERT_EQ(tracer.wait_exit(10), killed_by(SIGKILL)) << tracer.out() << tracer.err();
        for (const std::string& name : temporaries()) {
            struct stat status;
            ASSERT_EQ(stat((cfg() + "/" + name).c_str(), &status), 0) << strerror(errno);
            leftovers.push_back({ name, read_text(cfg() + "/" + name), status.st_mode & 07777 });
        }
        ASSERT_FALSE(leftovers.empty()) << "a write killed before its rename left no temporary";
    }
    E2E_REQUIRE(restore(leftovers));
    const std::vector<Call> calls = write_calls(written_calls, 1);
    ASSERT_GE(calls.size(), 3u);
    size_t most_temporaries = 0, kept_old = 0, wrote_new = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        E2E_REQUIRE(restore(leftovers));
        const int reserve = 100 + static_cast<int>(i);
        const std::string name = calls[i].name;
        const std::string kill_at = name + ":signal=SIGKILL:when=" + std::to_string(calls[i].number);
        Daemon tracer(Program { "strace" },
            traced_daemon({ "-qq", "-e", "trace=" + name, "-e", "inject=" + kill_at }, args(reserve)));
        ASSERT_EQ(tracer.wait_exit(10), killed_by(SIGKILL))
            << "run " << i << " (" << calls[i].line << ") was not killed:\n"
            << tracer.out() << tracer.err();
        ASSERT_TRUE(whole(old_content, new_content(reserve))) << "killed at " << calls[i].line;
        (read_text(conf()) == old_content ? kept_old : wrote_new) += 1;
        most_temporaries = std::max(most_temporaries, temporaries().size());
        ASSERT_LE(temporaries().size(), leftovers.size() + 1) << "killed at " << calls[i].line;
    }
    std::cout << "[ kills    ] " << calls.size() << " calls: " << kept_old << " left the old file, "
              << wrote_new << " the new one; at most " << most_temporaries << " temporaries" << std::endl;
    EXPECT_GT(kept_old, 0u);
    EXPECT_GT(wrote_new, 0u);

    // A write that completes leaves nothing behind, leftovers included.
    E2E_REQUIRE(restore(leftovers));
    {
        Daemon daemon(args(99));
        ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), 99), 10));
    }
    EXPECT_EQ(read_text(conf()), new_content(99));
    EXPECT_EQ(temporaries(), std::vector<std::string> {});
}

INSTANTIATE_TEST_SUITE_P(Faults, ConfigKillSweep,
    testing::Values(KillSweep { "clean", false }, KillSweep { "leftover", true }), case_name<KillSweep>);

TEST_F(ConfigWriteTest, KilledAtRandomMomentsHundredsOfTimesLeavesAWholeFileAndFewTemporaries)
{
    // Real time, no tracer: kills spread over the daemon's whole start-up,
    // measured first, at moments drawn from a fixed seed.
    auto started = Clock::now();
    {
        Daemon daemon(args(1));
        ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), 1), 10));
    }
    const double startup = std::chrono::duration<double>(Clock::now() - started).count();
    std::mt19937 random(20240517);
    std::uniform_real_distribution<double> moment(0, 1.5 * startup);
    std::string previous = read_text(conf());
    size_t most_temporaries = 0, kept_old = 0, wrote_new = 0;
    const int runs = 300;
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0) << strerror(errno);
    for (int i = 0; i < runs; ++i) {
        const int reserve = 1000 + i;
        const double at = moment(random);
        {
            BareDaemon daemon(args(reserve), null_fd, null_fd);
            std::this_thread::sleep_for(std::chrono::duration<double>(at));
            daemon.signal(SIGKILL);
            ASSERT_NE(daemon.wait_exit(10), Exit {});
        }
        ASSERT_TRUE(whole(previous, new_content(reserve))) << "run " << i << ", killed after " << at << " s";
        std::string now = read_text(conf());
        (now == previous ? kept_old : wrote_new) += 1;
        previous = now;
        most_temporaries = std::max(most_temporaries, temporaries().size());
        ASSERT_LE(temporaries().size(), 2u) << "run " << i << ", killed after " << at << " s";
    }
    close(null_fd);
    std::cout << "[ kills    ] " << runs << " runs over " << 1.5 * startup << " s: " << kept_old
              << " left the old file, " << wrote_new << " the new one; at most " << most_temporaries
              << " temporaries" << std::endl;
}

} // namespace
