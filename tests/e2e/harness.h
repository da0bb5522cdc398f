#pragma once

// The end-to-end harness: every test runs in a mount namespace of its own, on
// file systems of a known size mounted there (tmpfs, ext4 and exFAT images, an
// overlay on /etc, a tmpfs on /storage), and starts the real daemon with its
// output on pipes. Mounts vanish with the test process, so the host is never
// changed; ages are set with utimensat, never waited for; every wait is a
// condition with a deadline, scaled by time_scale() for slow runs.
//
// Each test is its own process under ctest. Keep a Daemon as a local of the
// test body, so that it is ended before TearDown unmounts its file systems.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace e2e {

constexpr uint64_t MB = 1024 * 1024;

// ---- Time ----------------------------------------------------------------

// The factor every deadline is multiplied by: E2E_TIME_SCALE (default 1),
// times 4 when the daemon runs under an emulator.
double time_scale();

// Polls `condition` every 20 ms until it holds (success) or `seconds`
// (scaled) have passed (failure naming the deadline). Checked once more at
// the deadline, so a condition that became true just in time counts.
testing::AssertionResult wait_until(const std::function<bool()>& condition, double seconds);

// What the daemon prints when it begins a reload.
inline const std::string reload_notice = "Configure file has been changed, begin to reload config ...\n";

// Whether the reading that the last reload notice in the daemon's output
// `out` announced has ended, with the settings it read (their last line
// names the reserve) or with the reason it failed. The notice comes before
// the reading: a slow machine may not have printed its end yet.
inline bool reload_read(const std::string& out)
{
    size_t at = out.rfind(reload_notice);
    if (at == std::string::npos)
        return true;
    const std::string after = out.substr(at + reload_notice.size());
    size_t reserve = after.find("Reserved space:");
    return (reserve != std::string::npos && after.find('\n', reserve) != std::string::npos)
        || after.find("Monitored dir string is empty or does not exist\n") != std::string::npos
        || after.find(" file fail\n") != std::string::npos
        || after.find("***Please insert SD card") != std::string::npos;
}

// Now minus `seconds`, for file ages: make_file(p, n, ago(3600)).
time_t ago(time_t seconds);

// Names the instances of a parameterised suite after their rows' `name`.
template <typename Row> std::string case_name(const testing::TestParamInfo<Row>& info)
{
    return info.param.name;
}

// Seconds of the steady clock since `start`, unscaled.
inline double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- Files ---------------------------------------------------------------
// The void ones record a fatal failure (ASSERT-style) when they fail: call
// them through E2E_REQUIRE (or ASSERT_NO_FATAL_FAILURE) to stop there.

// Creates or replaces `path` with `bytes` bytes of real, non-zero data (no
// holes: tmpfs and card images must lose that much free space), creating
// missing parent directories, then sets its modification time when given.
// Creating a file changes its directory's time: set directory ages last.
void make_file(const std::string& path, uint64_t bytes, std::optional<time_t> mtime = std::nullopt);

// Creates `path` and missing parents (an existing directory is fine), then
// sets its modification time when given.
void make_dir(const std::string& path, std::optional<time_t> mtime = std::nullopt);

// Sets the access and modification time of `path` itself (a symbolic link's
// own, not its target's).
void set_mtime(const std::string& path, time_t mtime);

// Marks the file `path` immutable, so that nobody may remove it. Returns
// 0, or the errno of the failure (a file system without the flag says
// ENOTTY or EOPNOTSUPP).
int make_immutable(const std::string& path);

// Creates or replaces `path` with exactly `text`, creating parent directories.
void write_text(const std::string& path, const std::string& text);

// The whole content of `path`; a non-fatal failure and "" when unreadable.
std::string read_text(const std::string& path);

// Whether something (of any type, a dangling link too) is at `path`.
bool exists(const std::string& path);

// Free space of the file system holding `path` as the daemon sees it:
// f_bavail * f_bsize in whole MiB, rounded down. 0 (and a failure) when
// statfs fails.
uint64_t free_mb(const std::string& path);

// The same in bytes (the whole-MB figure is too coarse to derive a reserve
// from). 0 (and a failure) when statfs fails.
uint64_t available_bytes(const std::string& path);

// What the file at `path` occupies on its file system, so what removing it
// frees (st_blocks * 512). 0 (and a failure) when lstat fails.
uint64_t disk_bytes(const std::string& path);

// The relative paths of everything below `dir`, sorted, directories with a
// trailing '/': {"a/", "a/old.mp4", "b.txt"}. Links are listed, not followed.
std::vector<std::string> list_tree(const std::string& dir);

// Runs `argv` (argv[0] searched in PATH and the sbin directories) with stdin
// from /dev/null and waits for it. Success when it exited with 0; otherwise
// the failure names the command, how it ended and everything it printed.
testing::AssertionResult run(const std::vector<std::string>& argv);

// run(), keeping what the tool printed (stdout and stderr together) in `output`.
testing::AssertionResult run_capturing(const std::vector<std::string>& argv, std::string& output);

// The full path of tool `name` in PATH or the sbin directories (which a
// non-login root shell may lack from its PATH); "" when it isn't installed.
std::string find_tool(const std::string& name);

// Declares `variable` as the path of tool `name`, or skips the test naming
// the Debian package that brings it.
#define E2E_FIND_TOOL(variable, name, package)                                                               \
    const std::string variable = ::e2e::find_tool(name);                                                     \
    if (variable.empty())                                                                                    \
    GTEST_SKIP() << name " is not installed: apt-get install " package

// ---- Namespace -----------------------------------------------------------

// Moves the calling process into a new mount namespace and makes every mount
// in it private, so mounts made afterwards are seen by no one else and vanish
// when the last process in it ends. Call it before starting threads: only the
// calling thread moves. Returns false with the reason in `why` when it can't
// (not root, no permission).
bool enter_private_namespace(std::string& why);

// Enters a private mount namespace or skips the test, saying why.
#define E2E_ENTER_NAMESPACE()                                                                                \
    do {                                                                                                     \
        std::string e2e_why_;                                                                                \
        if (!::e2e::enter_private_namespace(e2e_why_))                                                       \
            GTEST_SKIP() << e2e_why_;                                                                        \
    } while (0)

// Runs one harness step (a mount, a fixture) and returns from the calling
// function when it failed fatally or skipped the test, as ASSERT_* would.
// Failures inside the step are traced to this line.
#define E2E_REQUIRE(step)                                                                                    \
    do {                                                                                                     \
        SCOPED_TRACE(#step);                                                                                 \
        step;                                                                                                \
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped())                              \
            return;                                                                                          \
    } while (0)

// ---- Processes -----------------------------------------------------------

// How a program ended, as wait_exit() saw it. Compare with exited()/killed_by().
struct Exit {
    enum class How { running, exited, killed };
    How how = How::running; // running: it had not ended by the deadline
    int value = 0; // the exit status, or the signal that killed it
    friend bool operator==(const Exit&, const Exit&) = default;
};
Exit exited(int status);
Exit killed_by(int signal_number);
std::ostream& operator<<(std::ostream& out, const Exit& exit);

// An explicit program to start instead of the daemon (the harness's own tests).
struct Program {
    std::string path;
};

// How a program is started, beyond its arguments.
struct DaemonOptions {
    // The working directory; empty: the test's scratch directory (the
    // directory the test was started from is the host's, of any length).
    std::string cwd;
    // Variables added to (or replacing those of) the environment.
    std::vector<std::pair<std::string, std::string>> env;
    // When not 0, openat2 fails with this error in the program, as on a
    // kernel without it (ENOSYS) or under a sandbox's filter (EPERM). Under
    // an emulator without the call (qemu-user 7.2) it fails with ENOSYS
    // whatever is asked: the daemon goes the same way on both errors.
    int refuse_openat2 = 0;
    // When not empty, statx answers in the daemon as on an older kernel, by a
    // library preloaded into it (tests/e2e/old_kernel.cpp): "no-mount" as
    // from 4.11 to 5.7 (no mount ID, birth time or mount-root attribute),
    // "enosys" as before 4.11. When empty, E2E_OLD_KERNEL may set it and
    // refuse_openat2 for every daemon of a run: "5.6" (statx "no-mount"),
    // "4.11" (also openat2 ENOSYS) or "4.4" (statx "enosys" too).
    std::string statx_as;
    // When false, nobody reads the program's stdout: once the pipe is full
    // (its size cut to `stdout_pipe_size` when not 0) its writes block.
    bool read_stdout = true;
    int stdout_pipe_size = 0;
    // Words put before the daemon's command (and its emulator's), such as a
    // tracer that runs it: {"strace", "-f", ...}. The tracer is then the
    // process that pid() names and signal() reaches.
    std::vector<std::string> wrapper;
    // When true, the program (and a wrapper with it) runs as root with only
    // the capabilities the packaged service grants, CAP_DAC_OVERRIDE,
    // CAP_FOWNER and CAP_CHOWN, in its bounding set too, and with no new
    // privileges, as systemd starts it. When false, E2E_UNIT_CAPABILITIES=1
    // in the environment of a ctest run sets it for every daemon started
    // without a Program of its own.
    bool unit_capabilities = false;
};

// A started program: stdin /dev/null, stdout and stderr each on a pipe that a
// background thread drains into memory (so the program never blocks writing),
// default signal actions, in a process group of its own. It is killed when
// the thread that started it ends, so a crashed test leaves nothing running.
// The destructor kills (SIGKILL) the whole group and reaps it; when the test
// has failed it prints what was captured.
class Daemon {
public:
    // Starts the daemon under test (ROOMWARDEN_BINARY, through the words of
    // ROOMWARDEN_EMULATOR when set) with `args`, in `cwd` when not empty.
    explicit Daemon(const std::vector<std::string>& args, const std::string& cwd = "");
    Daemon(const std::vector<std::string>& args, const DaemonOptions& options);
    // Starts `program` (searched in PATH) directly with `args`.
    Daemon(const Program& program, const std::vector<std::string>& args, const std::string& cwd = "");
    Daemon(const Program& program, const std::vector<std::string>& args, const DaemonOptions& options);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Success once stdout holds `text` at least `n` times. Fails at the
    // deadline (scaled), or early when the program closed its output; the
    // failure carries stdout and stderr.
    testing::AssertionResult wait_for(const std::string& text, double seconds);
    testing::AssertionResult wait_for_count(const std::string& text, size_t n, double seconds);

    // Everything printed so far on stdout / stderr.
    std::string out() const;
    std::string err() const;
    // How often `text` occurs in stdout so far (non-overlapping).
    size_t count(const std::string& text) const;

    // Sends `signal_number` to the program (not its group); a failure if it
    // could not be sent.
    void signal(int signal_number);

    // Waits until the program ends and returns how; Exit{} (How::running) when
    // it is still running at the deadline (scaled). Once it has ended, out()
    // and err() hold everything it wrote.
    Exit wait_exit(double seconds);

    // Whether the program has not ended yet.
    bool running();

    pid_t pid() const { return pid_; }

    // For a program started with read_stdout false: reads what its stdout
    // pipe holds now, without waiting, and appends it to out().
    void read_stdout_now();

    // How many bytes its stdout pipe holds, not read yet (FIONREAD).
    size_t stdout_unread() const;

private:
    void start(const std::vector<std::string>& argv, const DaemonOptions& options);
    void read_pipes();
    void drain_locked(bool with_stdout);
    bool poll_exit();

    std::string name_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int wake_[2] = { -1, -1 };
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool out_open_ = false;
    bool read_stdout_ = true;
    bool err_open_ = false;
    std::optional<Exit> exit_;
    std::thread reader_;
};

// Whether process `pid` (a child) has ended, without reaping it.
bool has_ended(pid_t pid);

// The f_type of the file system holding `path`; 0 when it cannot be read.
long fs_type(const std::string& path);

// Has the file system holding `path` write out what it holds in memory
// (syncfs), so that its free space counts every write and removal made so
// far: btrfs counts them only at its next commit, up to half a minute on;
// on xfs it also waits until the blocks of removed files are freed.
void sync_card(const std::string& path);

// Whether the daemon under test runs under an emulator (qemu-user), which
// passes on only the calls it knows: qemu-user 7.2 answers btrfs's and xfs's
// own calls (a commit, xfs's wait for freed blocks) with ENOSYS itself.
bool daemon_emulated();

// Whether this kernel has the file system `type` (as /proc/filesystems
// names it), loading its module where it is one.
bool kernel_has_fs(const std::string& type);

// Starts a FUSE driver `argv` in the foreground (its output goes to `log`)
// under a keeper process, and returns the keeper, which ends when the driver
// does; -1 with the reason in `error` when it could not be started. The
// keeper exists for a test that dies with the file system still mounted: it
// then kills the driver and waits for it before ending itself. A driver that
// dies as the last process of its mount namespace hangs in the kernel for
// good (its own unmount waits for its own answer), keeping the mount and any
// loop device until the connection is aborted through fusectl or the
// machine reboots.
pid_t start_fuse_driver(const std::vector<std::string>& argv, const std::string& log, std::string& error);

// ---- Card kinds ----------------------------------------------------------

// The file systems a card is tested on, for suites parameterized over them.
// ext4_seconds: ext4 with 128-byte inodes (what mkfs.ext4 makes for a small
// partition), whose times are whole seconds. xfs and btrfs give a removed
// file's space back after the removal: xfs a moment later, btrfs at its
// next commit.
enum class Card { tmpfs, ext4, exfat, ext4_seconds, xfs, btrfs };
std::ostream& operator<<(std::ostream& out, Card card);
// The parameter's name as a test name suffix: "tmpfs", "ext4", "exfat",
// "ext4_seconds", "xfs", "btrfs".
std::string card_name(const testing::TestParamInfo<Card>& card);

// ---- Fixture -------------------------------------------------------------

// Base of every end-to-end test: SetUp enters a private mount namespace
// (skipping without root) and makes a fresh scratch directory under /tmp;
// TearDown unmounts whatever the mount_* calls mounted, newest first, then
// removes the scratch directory; a failed test's is kept, and where is
// printed, only when ROOMWARDEN_KEEP_SCRATCH is set (what was mounted inside
// it is gone with the mounts).
class E2eTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::string& scratch() const { return scratch_; }
    // `relative` inside the scratch directory.
    std::string path(const std::string& relative) const { return scratch_ + "/" + relative; }

    // Creates `dir` (and parents) and mounts a tmpfs of exactly `size_bytes`
    // (a multiple of the 4 KiB page size) on it.
    void mount_tmpfs(const std::string& dir, uint64_t size_bytes);

    // Mounts an overlay on /etc whose writes land in etc_upper(), so tests
    // may create, change and delete /etc/roomwarden.conf freely; it starts
    // without that file, whatever the host has.
    void overlay_etc();
    std::string etc_upper() const { return path("etc-overlay/upper"); }

    // Mounts a tmpfs of `size_bytes` on /storage, the daemon's default card
    // location. The host need not have /storage, and is not changed for it:
    // the test moves into a root of its own first (private_root()).
    void mount_storage(uint64_t size_bytes);

    // Gives this test process (and what it starts) a root directory of its
    // own: a tmpfs holding a bind mount of every top-level entry of the
    // host's root, plus an empty /storage. Mounts made before stay visible
    // where they were. Idempotent.
    void private_root();

    // Makes a sparse image of `size_bytes` in the scratch directory, formats
    // it (mkfs.ext4 with its settings given, not the host's mke2fs.conf: 5%
    // reserved for root, 4 KiB blocks, inodes of `inode_size` bytes (times in
    // nanoseconds from 256, whole seconds at 128), a lost+found at the top,
    // as on a card formatted by hand) and loop-mounts it on `dir`. Skips
    // the test when a tool is missing, naming the Debian package.
    void mount_ext4_image(const std::string& dir, uint64_t size_bytes, int inode_size = 256);

    // Likewise for exFAT (mkfs.exfat), attached with losetup and mounted by the
    // FUSE driver (exfat-fuse; this kernel has no exFAT of its own), which the
    // harness runs as a child that ends with the test, even with a crashed one.
    void mount_exfat_image(const std::string& dir, uint64_t size_bytes);
    // Mounts the exFAT image `image` that the test made (or mounted before
    // and changed while unmounted) on `dir`, as mount_exfat_image does.
    void mount_exfat_file(const std::string& dir, const std::string& image);

    // Likewise for xfs (mkfs.xfs, which makes nothing below 300 MiB: a
    // smaller `size_bytes` is taken as 300 MiB) and btrfs (mkfs.btrfs, data
    // and metadata mixed in the way it makes small file systems). Skip the
    // test when the kernel has no such file system.
    void mount_xfs_image(const std::string& dir, uint64_t size_bytes);
    void mount_btrfs_image(const std::string& dir, uint64_t size_bytes);

    // Makes a sparse image of `size_bytes`, formats it as `type` with the
    // tool `mkfs_name` (from the Debian package `package`) and `settings`
    // (the image's path is added last), and loop-mounts it on `dir`. Skips
    // the test without the tool, loop devices or the kernel's `type`.
    void mount_loop_image(const std::string& dir, uint64_t size_bytes, const char* type, const char* mkfs_name,
        const char* package, std::vector<std::string> settings);

    // Mounts a card of `kind` and `size_bytes` on `dir` with the call above
    // that makes that kind.
    void mount_card(Card kind, const std::string& dir, uint64_t size_bytes);

    // Unmounts `dir`, mounted by one of the calls above (a card pulled out);
    // the loop device and the FUSE driver, if any, go with it.
    void unmount(const std::string& dir);

private:
    struct Mount {
        std::string dir;
        pid_t fuse_keeper = -1; // ends when the FUSE driver does
    };
    void make_image(const char* type, uint64_t size_bytes, std::string& image);
    void release(const Mount& mount);
    void release_mounts();

    std::string scratch_;
    std::vector<Mount> mounts_;
    int images_ = 0;
    bool private_root_ = false;
};

// A configuration file on a tmpfs of its own (1 MB) beside a card of 4 MB,
// with /etc under an overlay: for the tests of what the configuration's
// path may hold.
class ConfigFileTest : public E2eTest {
protected:
    std::string cfg() const { return path("cfg"); }
    std::string conf() const { return cfg() + "/roomwarden.conf"; }
    std::string dcim() const { return path("card/DCIM"); }

    void SetUp() override
    {
        E2eTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        overlay_etc();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(mount_tmpfs(cfg(), 1 * MB));
        ASSERT_NO_FATAL_FAILURE(mount_tmpfs(path("card"), 4 * MB));
    }
};

} // namespace e2e
