#include "harness.h"

#include "../common/openat2_filter.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <linux/capability.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#if !defined(ROOMWARDEN_BINARY) || !defined(ROOMWARDEN_EMULATOR)
#error "ROOMWARDEN_BINARY and ROOMWARDEN_EMULATOR come from tests/CMakeLists.txt"
#endif

namespace fs = std::filesystem;

namespace e2e {
namespace {

constexpr long fuse_super_magic = 0x65735546;

// The non-empty pieces of `text` between `separator`s.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    for (size_t start = 0; start <= text.size();) {
        size_t end = std::min(text.find(separator, start), text.size());
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The emulator command line, its words joined with '|' by CMake.
std::vector<std::string> emulator_words()
{
    return split(ROOMWARDEN_EMULATOR, '|');
}

std::chrono::steady_clock::time_point deadline_after(double seconds)
{
    auto span = std::chrono::duration<double>(seconds * time_scale());
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(span);
}

// A deadline for messages: "0.2 s", not "0.20000000000000001 s".
std::string seconds_text(double seconds)
{
    std::ostringstream text;
    text << std::setprecision(3) << seconds * time_scale() << " s";
    return text.str();
}

std::string join(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& word : words)
        line += (line.empty() ? "" : " ") + word;
    return line;
}

Exit exit_of(int wait_status)
{
    if (WIFEXITED(wait_status))
        return exited(WEXITSTATUS(wait_status));
    return killed_by(WTERMSIG(wait_status));
}

} // namespace

std::string find_tool(const std::string& name)
{
    const char* path = getenv("PATH");
    for (const std::string& dir :
        split(std::string(path ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin", ':')) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

namespace {

std::vector<char*> c_strings(const std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    for (const std::string& word : words)
        pointers.push_back(const_cast<char*>(word.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// In a child after fork: asks for SIGKILL when the thread that forked it
// ends, so that nothing a test started outlives a test that crashed or was
// killed by ctest's timeout (it would keep the namespace and its mounts, and
// loop devices, alive). Ends the child if that thread is already gone.
void die_with_parent(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
}

// In a child after fork: every signal back to its default action and
// unblocked, whatever the test process (or the shell that started ctest)
// had ignored or blocked.
void default_signals()
{
    struct sigaction action { };
    action.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number)
        sigaction(number, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// What a started program gets beyond its arguments and streams.
struct StartExtras {
    std::vector<std::string> env; // NAME=VALUE, the whole environment
    int refuse_openat2 = 0;
    bool unit_capabilities = false;
};

// In a child after fork: keeps only the capabilities the packaged service
// grants, in every set (the bounding set too, so that root's exec gets no
// more back), and no new privileges. Returns 0, or -1 with errno.
int keep_unit_capabilities()
{
    constexpr uint64_t kept = (1ull << CAP_CHOWN) | (1ull << CAP_DAC_OVERRIDE) | (1ull << CAP_FOWNER);
    for (int cap = 0; cap < 64; ++cap) {
        if (kept & (1ull << cap))
            continue;
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            if (errno == EINVAL)
                break; // past the kernel's last capability
            return -1;
        }
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0)
        return -1;
    struct __user_cap_header_struct header = { _LINUX_CAPABILITY_VERSION_3, 0 };
    struct __user_cap_data_struct data[2] = {};
    for (auto& half : data)
        half.effective = half.permitted = half.inheritable = 0;
    data[0].effective = data[0].permitted = data[0].inheritable = static_cast<uint32_t>(kept);
    if (syscall(SYS_capset, &header, data) != 0)
        return -1;
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

using testing_support::Openat2Filter;

// The test's scratch directory while a test runs: where programs start.
std::string scratch_cwd;

// Starts `argv` (argv[0] searched in PATH when it has no '/') with stdin from
// /dev/null and stdout and stderr on the given descriptors, in `cwd` when not
// empty, in a process group of its own, with default signal actions, and
// killed when the calling thread ends. Returns -1 with the reason in `error`
// when it could not be started (exec or chdir failing included).
pid_t start_process(const std::vector<std::string>& argv, int out_fd, int err_fd, const std::string& cwd,
    std::string& error, const StartExtras* extras = nullptr)
{
    std::string program = argv[0].find('/') == std::string::npos ? find_tool(argv[0]) : argv[0];
    if (program.empty()) {
        error = argv[0] + " is not in PATH";
        return -1;
    }
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp = extras ? c_strings(extras->env) : std::vector<char*> {};
    std::optional<Openat2Filter> filter;
    if (extras && extras->refuse_openat2)
        filter.emplace(extras->refuse_openat2);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on: other threads may hold
        // locks. A failure is reported as its errno through `report`, which
        // a successful exec closes.
        die_with_parent(parent);
        setpgid(0, 0);
        dup2(null_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        default_signals();
        if ((extras && extras->unit_capabilities && keep_unit_capabilities() != 0)
            || (filter && filter->install() != 0)) {
            int cause = errno;
            (void)!write(report[1], &cause, sizeof cause);
            _exit(127);
        }
        if (cwd.empty() || chdir(cwd.c_str()) == 0) {
            if (extras)
                execve(program.c_str(), args.data(), envp.data());
            else
                execv(program.c_str(), args.data());
        }
        int cause = errno;
        (void)!write(report[1], &cause, sizeof cause);
        _exit(127);
    }
    int fork_error = errno;
    close(report[1]);
    close(null_fd);
    if (pid < 0) {
        close(report[0]);
        error = std::string("fork: ") + strerror(fork_error);
        return -1;
    }
    setpgid(pid, pid); // also here, so that the group exists before fork returns
    int cause = 0;
    ssize_t got;
    while ((got = read(report[0], &cause, sizeof cause)) < 0 && errno == EINTR) { }
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof cause)) {
        waitpid(pid, nullptr, 0);
        error = strerror(cause);
        return -1;
    }
    return pid;
}

} // namespace

// The output goes to a memory file rather than a pipe, so a tool that leaves a
// background process holding it open cannot make this wait forever.
testing::AssertionResult run_capturing(const std::vector<std::string>& argv, std::string& output)
{
    int sink = memfd_create("e2e-tool-output", MFD_CLOEXEC);
    if (sink < 0)
        return testing::AssertionFailure() << "memfd_create: " << strerror(errno);
    std::string error;
    pid_t pid = start_process(argv, sink, sink, "", error);
    if (pid < 0) {
        close(sink);
        return testing::AssertionFailure() << "cannot run " << join(argv) << ": " << error;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    output.clear();
    char chunk[4096];
    ssize_t got;
    for (off_t at = 0; (got = pread(sink, chunk, sizeof chunk, at)) > 0; at += got)
        output.append(chunk, static_cast<size_t>(got));
    close(sink);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << join(argv) << ": " << exit_of(status) << "\n" << output;
}

bool has_ended(pid_t pid)
{
    siginfo_t info {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

long fs_type(const std::string& path)
{
    struct statfs status;
    return statfs(path.c_str(), &status) == 0 ? static_cast<long>(status.f_type) : 0;
}

void sync_card(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    int synced = syncfs(fd);
    int cause = errno;
    // xfs frees a removed file's blocks in the background, which a sync
    // does not wait for; its call that trims the blocks held past files'
    // ends does (here for files no size reaches, so for none).
    if (synced == 0 && fs_type(path) == XFS_SUPER_MAGIC) {
        struct {
            uint32_t version, flags, uid, gid, project, pad32;
            uint64_t min_file_size;
            uint64_t pad64[12];
        } request = {};
        request.version = 1;
        request.flags = 1 | 16; // wait, files of at least min_file_size
        request.min_file_size = UINT64_MAX;
        synced = ioctl(fd, _IOR('X', 58, decltype(request)), &request);
        cause = errno;
        // Read-only, nothing is being freed there; an emulator that does not
        // pass the call on (the tests built for another processor) leaves
        // the sync alone.
        if (synced != 0 && (cause == EROFS || cause == ENOSYS))
            synced = 0;
    }
    close(fd);
    ASSERT_EQ(synced, 0) << "syncfs " << path << ": " << strerror(cause);
}

bool daemon_emulated()
{
    return !emulator_words().empty();
}

bool kernel_has_fs(const std::string& type)
{
    auto listed = [&] {
        std::ifstream known("/proc/filesystems");
        for (std::string line; std::getline(known, line);)
            if (line.ends_with("\t" + type))
                return true;
        return false;
    };
    return listed() || (run({ "modprobe", "-q", type }) && listed());
}

pid_t start_fuse_driver(const std::vector<std::string>& argv, const std::string& log, std::string& error)
{
    std::vector<char*> args = c_strings(argv);
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log_fd < 0 || null_fd < 0) {
        error = log + ": " + strerror(errno);
        close(log_fd);
        close(null_fd);
        return -1;
    }
    pid_t parent = getpid();
    pid_t keeper = fork();
    if (keeper == 0) {
        // Async-signal-safe calls only, as in start_process(). A group of its
        // own, so that killing the test's process group spares it.
        setpgid(0, 0);
        default_signals();
        // It never execs, so it would keep every descriptor of the test.
        dup2(null_fd, STDIN_FILENO);
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        close_range(3, ~0U, 0);
        sigset_t awaited;
        sigemptyset(&awaited);
        sigaddset(&awaited, SIGCHLD);
        sigaddset(&awaited, SIGTERM);
        sigprocmask(SIG_BLOCK, &awaited, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        pid_t keeper_pid = getpid();
        pid_t child = fork();
        if (child == 0) {
            die_with_parent(keeper_pid);
            sigprocmask(SIG_UNBLOCK, &awaited, nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (child < 0)
            _exit(127);
        for (;;) {
            int received = 0;
            sigwait(&awaited, &received);
            if (received == SIGTERM)
                kill(child, SIGKILL);
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child)
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
    }
    if (keeper < 0)
        error = std::string("fork: ") + strerror(errno);
    close(log_fd);
    close(null_fd);
    return keeper;
}

namespace {

// The mount points below `dir` (not `dir` itself), from /proc/self/mountinfo,
// deepest first.
std::vector<std::string> mounts_below(const std::string& dir)
{
    std::vector<std::string> found;
    FILE* info = fopen("/proc/self/mountinfo", "re");
    if (!info)
        return found;
    char line[8192];
    while (fgets(line, sizeof line, info)) {
        std::vector<std::string> fields = split(line, ' ');
        if (fields.size() < 5)
            continue;
        // Blanks and the like are written as octal escapes.
        std::string point;
        for (size_t i = 0; i < fields[4].size(); ++i) {
            if (fields[4][i] == '\\' && i + 3 < fields[4].size()) {
                point += static_cast<char>(std::stoi(fields[4].substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                point += fields[4][i];
            }
        }
        if (point.rfind(dir + "/", 0) == 0)
            found.push_back(point);
    }
    fclose(info);
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return found;
}

void detach_mounts_below(const std::string& dir)
{
    for (const std::string& point : mounts_below(dir))
        if (umount2(point.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT)
            ADD_FAILURE() << "detach " << point << ": " << strerror(errno);
}

} // namespace

// ---- Time ----------------------------------------------------------------

double time_scale()
{
    static const double scale = [] {
        double factor = 1;
        if (const char* text = getenv("E2E_TIME_SCALE")) {
            char* end = nullptr;
            double value = strtod(text, &end);
            if (end != text && *end == '\0' && value > 0)
                factor = value;
            else
                std::cerr << "E2E_TIME_SCALE=" << text << " is not a positive number; using 1\n";
        }
        if (!emulator_words().empty())
            factor *= 4;
        return factor;
    }();
    return scale;
}

testing::AssertionResult wait_until(const std::function<bool()>& condition, double seconds)
{
    auto deadline = deadline_after(seconds);
    for (;;) {
        if (condition())
            return testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline)
            return testing::AssertionFailure() << "condition not met within " << seconds_text(seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

time_t ago(time_t seconds)
{
    return time(nullptr) - seconds;
}

// ---- Files ---------------------------------------------------------------

void make_file(const std::string& path, uint64_t bytes, std::optional<time_t> mtime)
{
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);
    ASSERT_FALSE(error) << "create parents of " << path << ": " << error.message();

    static const std::vector<char> chunk(MB, '\xa5');
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    for (uint64_t left = bytes; left > 0;) {
        ssize_t wrote = write(fd, chunk.data(), static_cast<size_t>(std::min<uint64_t>(left, chunk.size())));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            int cause = errno;
            close(fd);
            FAIL() << "write " << path << " (" << bytes - left << " of " << bytes
                   << " bytes written): " << (wrote < 0 ? strerror(cause) : "wrote nothing");
        }
        left -= static_cast<uint64_t>(wrote);
    }
    ASSERT_EQ(close(fd), 0) << path << ": " << strerror(errno);
    if (mtime) {
        ASSERT_NO_FATAL_FAILURE(set_mtime(path, *mtime));
    }
}

void make_dir(const std::string& path, std::optional<time_t> mtime)
{
    std::error_code error;
    fs::create_directories(path, error);
    ASSERT_FALSE(error) << "create " << path << ": " << error.message();
    if (mtime) {
        ASSERT_NO_FATAL_FAILURE(set_mtime(path, *mtime));
    }
}

void set_mtime(const std::string& path, time_t mtime)
{
    struct timespec times[2] = { { mtime, 0 }, { mtime, 0 } };
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
        << "set time of " << path << ": " << strerror(errno);
}

int make_immutable(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int flags = 0;
    bool made = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0
        && (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    int cause = made ? 0 : errno;
    close(fd);
    return cause;
}

void write_text(const std::string& path, const std::string& text)
{
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);
    ASSERT_FALSE(error) << "create parents of " << path << ": " << error.message();
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path << ": " << strerror(errno);
    size_t wrote = fwrite(text.data(), 1, text.size(), file);
    int closed = fclose(file);
    ASSERT_TRUE(wrote == text.size() && closed == 0) << "write " << path << ": " << strerror(errno);
}

std::string read_text(const std::string& path)
{
    std::string text;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) {
        ADD_FAILURE() << "read " << path << ": " << strerror(errno);
        return text;
    }
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    fclose(file);
    return text;
}

bool exists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

uint64_t free_mb(const std::string& path)
{
    return available_bytes(path) / MB;
}

uint64_t available_bytes(const std::string& path)
{
    struct statfs status;
    if (statfs(path.c_str(), &status) != 0) {
        ADD_FAILURE() << "statfs " << path << ": " << strerror(errno);
        return 0;
    }
    return static_cast<uint64_t>(status.f_bavail) * static_cast<uint64_t>(status.f_bsize);
}

uint64_t disk_bytes(const std::string& path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        ADD_FAILURE() << "stat " << path << ": " << strerror(errno);
        return 0;
    }
    return static_cast<uint64_t>(status.st_blocks) * 512;
}

std::vector<std::string> list_tree(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().lexically_relative(dir).string();
        names.push_back(it->is_directory() && !it->is_symlink() ? name + "/" : name);
    }
    if (error)
        ADD_FAILURE() << "list " << dir << ": " << error.message();
    std::sort(names.begin(), names.end());
    return names;
}

testing::AssertionResult run(const std::vector<std::string>& argv)
{
    std::string output;
    return run_capturing(argv, output);
}

// ---- Namespace -----------------------------------------------------------

bool enter_private_namespace(std::string& why)
{
    const char* hint = geteuid() == 0 ? "" : " (the end-to-end tests need root)";
    if (unshare(CLONE_NEWNS) != 0) {
        why = std::string("cannot make a private mount namespace: unshare: ") + strerror(errno) + hint;
        return false;
    }
    // Without this the new namespace would still share mount events with
    // the host through shared mounts (systemd makes "/" shared).
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("cannot make the mounts private: mount: ") + strerror(errno) + hint;
        return false;
    }
    return true;
}

// ---- Processes -----------------------------------------------------------

Exit exited(int status)
{
    return Exit { Exit::How::exited, status };
}

Exit killed_by(int signal_number)
{
    return Exit { Exit::How::killed, signal_number };
}

std::ostream& operator<<(std::ostream& out, const Exit& exit)
{
    switch (exit.how) {
    case Exit::How::running:
        return out << "still running";
    case Exit::How::exited:
        return out << "exit status " << exit.value;
    case Exit::How::killed:
        return out << "killed by signal " << exit.value << " (" << strsignal(exit.value) << ")";
    }
    return out;
}

static DaemonOptions in_dir(const std::string& cwd)
{
    DaemonOptions options;
    options.cwd = cwd;
    return options;
}

Daemon::Daemon(const std::vector<std::string>& args, const std::string& cwd)
    : Daemon(args, in_dir(cwd))
{
}

// What E2E_OLD_KERNEL asks of every daemon, where a test asks nothing of
// its own; then the library that plays statx, preloaded before any other.
static void play_old_kernel(DaemonOptions& options)
{
    const char* kernel = getenv("E2E_OLD_KERNEL");
    if (options.statx_as.empty() && kernel && *kernel) {
        const std::string version = kernel;
        if (version == "5.6" || version == "4.11") {
            options.statx_as = "no-mount";
        } else if (version == "4.4") {
            options.statx_as = "enosys";
        } else {
            ADD_FAILURE() << "E2E_OLD_KERNEL=" << version << ": 5.6, 4.11 or 4.4";
            return;
        }
        if (version != "5.6" && options.refuse_openat2 == 0)
            options.refuse_openat2 = ENOSYS;
    }
    if (options.statx_as.empty())
        return;
    std::string preload = ROOMWARDEN_OLD_KERNEL;
    bool asan_set = false;
    for (const auto& [name, value] : options.env) {
        if (name == "LD_PRELOAD")
            preload += ":" + value;
        asan_set = asan_set || name == "ASAN_OPTIONS";
    }
    std::erase_if(options.env, [](const auto& variable) { return variable.first == "LD_PRELOAD"; });
    options.env.push_back({ "LD_PRELOAD", preload });
    options.env.push_back({ "OLD_KERNEL_STATX", options.statx_as });
    // The sanitizers' runtime need not be the first library loaded.
    if (ROOMWARDEN_SANITIZED && !asan_set) {
        const char* asan = getenv("ASAN_OPTIONS");
        options.env.push_back({ "ASAN_OPTIONS",
            std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0" });
    }
}

Daemon::Daemon(const std::vector<std::string>& args, const DaemonOptions& options)
{
    std::vector<std::string> argv = options.wrapper;
    for (const std::string& word : emulator_words())
        argv.push_back(word);
    argv.push_back(ROOMWARDEN_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    DaemonOptions effective = options;
    play_old_kernel(effective);
    const char* unit_capabilities = getenv("E2E_UNIT_CAPABILITIES");
    if (unit_capabilities && std::string(unit_capabilities) == "1")
        effective.unit_capabilities = true;
    if (!emulator_words().empty() && effective.refuse_openat2 != 0) {
        // qemu-user lets no guest install a seccomp filter, and the one it
        // would install would see the emulator's calls, not the guest's. It
        // has no openat2 of its own either (7.2): the daemon meets ENOSYS
        // there whatever is asked, and takes the same way as on EPERM. Where
        // the emulator has the call, the refusal cannot be had.
        struct open_how how = {};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        long fd = syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
        if (fd >= 0) {
            close(static_cast<int>(fd));
            ADD_FAILURE() << "the emulator implements openat2, which a test cannot refuse its guest";
        } else if (errno != ENOSYS) {
            ADD_FAILURE() << "openat2 under the emulator: " << strerror(errno);
        }
        effective.refuse_openat2 = 0;
    }
    start(argv, effective);
}

Daemon::Daemon(const Program& program, const std::vector<std::string>& args, const std::string& cwd)
    : Daemon(program, args, in_dir(cwd))
{
}

Daemon::Daemon(const Program& program, const std::vector<std::string>& args, const DaemonOptions& options)
{
    std::vector<std::string> argv = { program.path };
    argv.insert(argv.end(), args.begin(), args.end());
    start(argv, options);
}

void Daemon::start(const std::vector<std::string>& argv, const DaemonOptions& options)
{
    name_ = join(argv);
    read_stdout_ = options.read_stdout;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    if (options.stdout_pipe_size > 0 && fcntl(out_pipe[0], F_SETPIPE_SZ, options.stdout_pipe_size) < 0)
        ADD_FAILURE() << "F_SETPIPE_SZ: " << strerror(errno);
    StartExtras extras;
    extras.refuse_openat2 = options.refuse_openat2;
    extras.unit_capabilities = options.unit_capabilities;
    for (char** variable = environ; *variable; ++variable) {
        std::string entry = *variable;
        bool replaced = false;
        for (const auto& [name, value] : options.env)
            replaced = replaced || entry.rfind(name + "=", 0) == 0;
        if (!replaced)
            extras.env.push_back(entry);
    }
    for (const auto& [name, value] : options.env)
        extras.env.push_back(name + "=" + value);
    const std::string& cwd = options.cwd.empty() ? scratch_cwd : options.cwd;
    std::string error;
    pid_ = start_process(argv, out_pipe[1], err_pipe[1], cwd, error, &extras);
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start " << name_ << (options.cwd.empty() ? "" : " in " + options.cwd) << ": "
                      << error;
        return;
    }
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    out_open_ = err_open_ = true;
    reader_ = std::thread(&Daemon::read_pipes, this);
}

Daemon::~Daemon()
{
    if (pid_ > 0) {
        poll_exit(); // how it ended, for the report below, unless killed here
        // The leader is not reaped yet, so its process group id cannot have
        // been reused: this reaches only what it started.
        kill(-pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) { }
    }
    if (reader_.joinable()) {
        char wake = 0;
        (void)!write(wake_[1], &wake, 1);
        reader_.join();
    }
    if (pid_ > 0 && testing::Test::HasFailure()) {
        std::lock_guard<std::mutex> lock(mutex_);
        drain_locked(true);
        std::cout << "[ program  ] " << name_ << ": "
                  << (exit_ ? testing::PrintToString(*exit_) : "killed at the end of the test")
                  << "\n--- stdout ---\n"
                  << out_ << "\n--- stderr ---\n"
                  << err_ << "\n--- end ---" << std::endl;
    }
    for (int fd : { out_fd_, err_fd_, wake_[0], wake_[1] })
        if (fd >= 0)
            close(fd);
}

// The background reader: waits until a pipe has data or ends, or the
// destructor wakes it, and drains whatever is there.
void Daemon::read_pipes()
{
    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if ((!out_open_ || !read_stdout_) && !err_open_)
                return;
            if (out_open_ && read_stdout_)
                fds[count++] = { out_fd_, POLLIN, 0 };
            if (err_open_)
                fds[count++] = { err_fd_, POLLIN, 0 };
        }
        fds[count++] = { wake_[0], POLLIN, 0 };
        if (poll(fds, count, -1) < 0 && errno != EINTR)
            return;
        if (fds[count - 1].revents)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        drain_locked(read_stdout_);
        changed_.notify_all();
    }
}

void Daemon::read_stdout_now()
{
    std::lock_guard<std::mutex> lock(mutex_);
    drain_locked(true);
}

size_t Daemon::stdout_unread() const
{
    int bytes = 0;
    if (out_fd_ < 0 || ioctl(out_fd_, FIONREAD, &bytes) != 0)
        return 0;
    return static_cast<size_t>(bytes);
}

// Reads both pipes (non-blocking) until they are empty or ended; stdout only
// when `with_stdout`.
void Daemon::drain_locked(bool with_stdout)
{
    auto drain = [](int fd, bool& open, std::string& into) {
        char chunk[65536];
        while (open) {
            ssize_t got = read(fd, chunk, sizeof chunk);
            if (got > 0)
                into.append(chunk, static_cast<size_t>(got));
            else if (got < 0 && errno == EINTR)
                continue;
            else if (got < 0 && errno == EAGAIN)
                break;
            else
                open = false;
        }
    };
    if (with_stdout)
        drain(out_fd_, out_open_, out_);
    drain(err_fd_, err_open_, err_);
}

// Notes how the program ended once it has, leaving it unreaped until the
// destructor so that its pid and group id stay reserved for signals.
bool Daemon::poll_exit()
{
    if (exit_)
        return true;
    if (pid_ < 0)
        return false;
    siginfo_t info {};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return false;
    exit_ = info.si_code == CLD_EXITED ? exited(info.si_status) : killed_by(info.si_status);
    return true;
}

static size_t occurrences(const std::string& text, const std::string& part)
{
    if (part.empty())
        return 0;
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++found;
    return found;
}

testing::AssertionResult Daemon::wait_for(const std::string& text, double seconds)
{
    return wait_for_count(text, 1, seconds);
}

testing::AssertionResult Daemon::wait_for_count(const std::string& text, size_t n, double seconds)
{
    auto deadline = deadline_after(seconds);
    std::unique_lock<std::mutex> lock(mutex_);
    const char* why = "";
    for (;;) {
        if (occurrences(out_, text) >= n)
            return testing::AssertionSuccess();
        if (pid_ < 0) {
            why = " (it never started)";
            break;
        }
        if (!out_open_) {
            why = " (it closed its stdout)";
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            why = "";
            break;
        }
        changed_.wait_until(lock, deadline);
    }
    return testing::AssertionFailure()
        << name_ << " printed \"" << text << "\" " << occurrences(out_, text) << " of " << n
        << " times within " << seconds_text(seconds) << why << "\n--- stdout ---\n"
        << out_ << "\n--- stderr ---\n"
        << err_ << "\n--- end ---";
}

std::string Daemon::out() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Daemon::err() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

size_t Daemon::count(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return occurrences(out_, text);
}

void Daemon::signal(int signal_number)
{
    if (pid_ < 0) {
        ADD_FAILURE() << "signal " << signal_number << ": " << name_ << " never started";
        return;
    }
    if (kill(pid_, signal_number) != 0)
        ADD_FAILURE() << "signal " << signal_number << " to " << name_ << ": " << strerror(errno);
}

Exit Daemon::wait_exit(double seconds)
{
    if (pid_ < 0)
        return Exit {};
    if (!wait_until([this] { return poll_exit(); }, seconds))
        return Exit {};
    // All it wrote is in the pipes now; take it before returning.
    std::lock_guard<std::mutex> lock(mutex_);
    drain_locked(true);
    return *exit_;
}

bool Daemon::running()
{
    return pid_ > 0 && !poll_exit();
}

// ---- Fixture -------------------------------------------------------------

void E2eTest::SetUp()
{
    E2E_ENTER_NAMESPACE();
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            c = '_';
    std::string pattern = "/tmp/roomwarden-e2e." + name.substr(0, 120) + ".XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern << ": " << strerror(errno);
    scratch_ = pattern;
    scratch_cwd = scratch_;
}

void E2eTest::TearDown()
{
    release_mounts();
    scratch_cwd.clear();
    if (scratch_.empty())
        return;
    // Whatever is still mounted below it (a copy that a private root's bind
    // mounts made) goes first: the removal must never reach through a mount.
    detach_mounts_below(scratch_);
    // A failed test's files are kept for a look only when asked for: a run
    // leaves nothing behind on the machine otherwise.
    if (HasFailure() && getenv("ROOMWARDEN_KEEP_SCRATCH") != nullptr) {
        std::cout << "[ scratch  ] kept " << scratch_
                  << " (file systems mounted in it were private to the test and are gone)" << std::endl;
        return;
    }
    std::error_code error;
    fs::remove_all(scratch_, error);
    if (error)
        ADD_FAILURE() << "remove " << scratch_ << ": " << error.message();
}

void E2eTest::mount_tmpfs(const std::string& dir, uint64_t size_bytes)
{
    ASSERT_EQ(size_bytes % 4096, 0u) << "a tmpfs size is a whole number of pages";
    ASSERT_NO_FATAL_FAILURE(make_dir(dir));
    std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()), 0)
        << "mount a tmpfs on " << dir << ": " << strerror(errno);
    mounts_.push_back({ dir });
}

void E2eTest::overlay_etc()
{
    std::string work = path("etc-overlay/work");
    ASSERT_NO_FATAL_FAILURE(make_dir(etc_upper()));
    ASSERT_NO_FATAL_FAILURE(make_dir(work));
    std::string options = "lowerdir=/etc,upperdir=" + etc_upper() + ",workdir=" + work;
    ASSERT_EQ(mount("overlay", "/etc", "overlay", 0, options.c_str()), 0)
        << "mount an overlay on /etc (" << options << "): " << strerror(errno);
    mounts_.push_back({ "/etc" });
    // The daemon's first reading always looks at the default path: a host's
    // own configuration must not leak into a test (it stays below the overlay).
    if (exists("/etc/roomwarden.conf")) {
        ASSERT_EQ(unlink("/etc/roomwarden.conf"), 0) << "hide the host's /etc/roomwarden.conf: " << strerror(errno);
    }
}

void E2eTest::mount_storage(uint64_t size_bytes)
{
    ASSERT_NO_FATAL_FAILURE(private_root());
    ASSERT_NO_FATAL_FAILURE(mount_tmpfs("/storage", size_bytes));
}

void E2eTest::private_root()
{
    if (private_root_)
        return;
    // A mount point must exist in the root file system, which is the host's
    // even in this namespace: so the test gets a root of its own instead, a
    // tmpfs that holds the host's top-level entries as bind mounts, and a
    // /storage nobody else sees.
    const std::string root = path("root");
    ASSERT_NO_FATAL_FAILURE(mount_tmpfs(root, 1 * MB));
    mounts_.pop_back(); // it becomes "/": nothing to unmount later
    // /tmp first, while the new root holds nothing else: the copy of the new
    // root that its bind mount brings along (the scratch directory is in
    // /tmp) then holds no bind mount of the host's.
    // The host's root is looked at through /proc/self/root: under an
    // emulator with a library prefix (qemu-user -L), "/" itself would show
    // the prefix, while mount() takes its paths as they are.
    const std::string host_root = "/proc/self/root";
    std::vector<std::string> entries = { "tmp" };
    for (const auto& entry : fs::directory_iterator(host_root))
        if (entry.path().filename() != "tmp" && entry.path().filename() != "storage")
            entries.push_back(entry.path().filename());
    for (const std::string& name : entries) {
        const std::string host = "/" + name, inside = root + "/" + name, seen = host_root + host;
        struct stat status;
        if (lstat(seen.c_str(), &status) != 0)
            continue;
        if (S_ISLNK(status.st_mode)) {
            std::error_code error;
            fs::path target = fs::read_symlink(seen, error);
            ASSERT_FALSE(error) << host << ": " << error.message();
            ASSERT_EQ(symlink(target.c_str(), inside.c_str()), 0) << inside << ": " << strerror(errno);
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            ASSERT_EQ(mkdir(inside.c_str(), 0755), 0) << inside << ": " << strerror(errno);
        } else if (S_ISREG(status.st_mode)) {
            int fd = open(inside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << inside << ": " << strerror(errno);
            close(fd);
        } else {
            continue;
        }
        ASSERT_EQ(mount(host.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
            << "bind " << host << " on " << inside << ": " << strerror(errno);
    }
    // Never the host's own /storage, if it has one.
    ASSERT_EQ(mkdir((root + "/storage").c_str(), 0755), 0) << strerror(errno);
    const std::string old_root = root + "/.old-root";
    ASSERT_EQ(mkdir(old_root.c_str(), 0700), 0) << strerror(errno);
    ASSERT_EQ(syscall(SYS_pivot_root, root.c_str(), old_root.c_str()), 0) << "pivot_root: " << strerror(errno);
    ASSERT_EQ(chdir("/"), 0) << strerror(errno);
    ASSERT_EQ(umount2("/.old-root", MNT_DETACH), 0) << "detach the old root: " << strerror(errno);
    ASSERT_EQ(rmdir("/.old-root"), 0) << strerror(errno);
    private_root_ = true;
}

void E2eTest::make_image(const char* type, uint64_t size_bytes, std::string& image)
{
    image = path("image-" + std::to_string(images_++) + "." + type);
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << image << ": " << strerror(errno);
    int sized = ftruncate(fd, static_cast<off_t>(size_bytes));
    int cause = errno;
    close(fd);
    ASSERT_EQ(sized, 0) << "size " << image << ": " << strerror(cause);
}

void E2eTest::mount_loop_image(const std::string& dir, uint64_t size_bytes, const char* type, const char* mkfs_name,
    const char* package, std::vector<std::string> settings)
{
    const std::string mkfs = find_tool(mkfs_name);
    if (mkfs.empty())
        GTEST_SKIP() << mkfs_name << " is not installed: apt-get install " << package;
    E2E_FIND_TOOL(mount_tool, "mount", "mount");
    if (access("/dev/loop-control", F_OK) != 0)
        GTEST_SKIP() << "no /dev/loop-control: this kernel has no loop devices";
    if (!kernel_has_fs(type))
        GTEST_SKIP() << "this kernel has no " << type;
    std::string image;
    ASSERT_NO_FATAL_FAILURE(make_image(type, size_bytes, image));
    settings.insert(settings.begin(), mkfs);
    settings.push_back(image);
    ASSERT_TRUE(run(settings));
    ASSERT_NO_FATAL_FAILURE(make_dir(dir));
    // "-o loop" attaches the loop device with auto-clear: it is freed when the
    // mount goes, at the latest with the namespace.
    ASSERT_TRUE(run({ mount_tool, "-t", type, "-o", "loop", image, dir }));
    mounts_.push_back({ dir });
}

void E2eTest::mount_ext4_image(const std::string& dir, uint64_t size_bytes, int inode_size)
{
    // Every setting given: a host's /etc/mke2fs.conf must not decide the
    // card's reserved blocks or block size.
    mount_loop_image(dir, size_bytes, "ext4", "mkfs.ext4", "e2fsprogs",
        { "-q", "-F", "-m", "5", "-b", "4096", "-I", std::to_string(inode_size), "-i", "16384" });
}

void E2eTest::mount_xfs_image(const std::string& dir, uint64_t size_bytes)
{
    // Every setting given: 4 KiB blocks, 512-byte inodes, a log of 64 MiB
    // (the least it takes).
    mount_loop_image(dir, std::max<uint64_t>(size_bytes, 300 * MB), "xfs", "mkfs.xfs", "xfsprogs",
        { "-q", "-f", "-b", "size=4096", "-m", "crc=1", "-i", "size=512", "-l", "size=64m" });
}

void E2eTest::mount_btrfs_image(const std::string& dir, uint64_t size_bytes)
{
    // Every setting given: data and metadata in shared groups of 4 KiB
    // blocks, one copy of each, as mkfs.btrfs suggests for a small card.
    mount_loop_image(dir, size_bytes, "btrfs", "mkfs.btrfs", "btrfs-progs",
        { "-q", "-f", "--mixed", "--sectorsize", "4096", "--nodesize", "4096", "--data", "single", "--metadata",
            "single" });
}

void E2eTest::mount_exfat_image(const std::string& dir, uint64_t size_bytes)
{
    E2E_FIND_TOOL(mkfs, "mkfs.exfat", "exfatprogs");
    std::string image;
    ASSERT_NO_FATAL_FAILURE(make_image("exfat", size_bytes, image));
    ASSERT_TRUE(run({ mkfs, image }));
    ASSERT_NO_FATAL_FAILURE(mount_exfat_file(dir, image));
}

void E2eTest::mount_exfat_file(const std::string& dir, const std::string& image)
{
    E2E_FIND_TOOL(losetup, "losetup", "mount");
    E2E_FIND_TOOL(driver, "mount.exfat-fuse", "exfat-fuse");
    if (access("/dev/loop-control", F_OK) != 0)
        GTEST_SKIP() << "no /dev/loop-control: this kernel has no loop devices";
    if (access("/dev/fuse", F_OK) != 0)
        GTEST_SKIP() << "no /dev/fuse: load the fuse module";
    std::string device;
    ASSERT_TRUE(run_capturing({ losetup, "--find", "--show", image }, device));
    device.erase(device.find_last_not_of(" \n") + 1);
    ASSERT_EQ(device.rfind("/dev/loop", 0), 0u) << "losetup printed: " << device;
    ASSERT_NO_FATAL_FAILURE(make_dir(dir));

    std::string log = image + ".log", error;
    pid_t pid = start_fuse_driver({ driver, "-d", device, dir }, log, error);
    bool up = pid > 0 && wait_until([&] { return fs_type(dir) == fuse_super_magic || has_ended(pid); }, 10)
        && fs_type(dir) == fuse_super_magic;
    if (!up) {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        EXPECT_TRUE(run({ losetup, "-d", device }));
        FAIL() << driver << " did not mount " << device << " on " << dir << (error.empty() ? "" : ": ")
               << error << "; its log:\n"
               << (exists(log) ? read_text(log) : "");
    }
    mounts_.push_back({ dir, pid });
    // The driver holds the device open now, so detaching only marks it to be
    // freed when the driver closes it: on unmount, or when it dies with us.
    ASSERT_TRUE(run({ losetup, "-d", device }));
}

void E2eTest::unmount(const std::string& dir)
{
    auto found = std::find_if(mounts_.rbegin(), mounts_.rend(), [&](const Mount& m) { return m.dir == dir; });
    ASSERT_NE(found, mounts_.rend()) << dir << " was not mounted by this test";
    Mount mount = *found;
    mounts_.erase(std::next(found).base());
    release(mount);
}

void E2eTest::release(const Mount& mount)
{
    // A plain unmount first, so that a FUSE driver hears of it and ends; a
    // lazy one when something still uses the file system.
    if (umount2(mount.dir.c_str(), 0) != 0 && errno != EINVAL && umount2(mount.dir.c_str(), MNT_DETACH) != 0)
        ADD_FAILURE() << "unmount " << mount.dir << ": " << strerror(errno);
    if (mount.fuse_keeper > 0) {
        if (!wait_until([&] { return has_ended(mount.fuse_keeper); }, 10))
            kill(mount.fuse_keeper, SIGTERM);
        waitpid(mount.fuse_keeper, nullptr, 0);
    }
}

void E2eTest::release_mounts()
{
    while (!mounts_.empty()) {
        Mount mount = mounts_.back();
        mounts_.pop_back();
        release(mount);
    }
}

std::ostream& operator<<(std::ostream& out, Card card)
{
    switch (card) {
    case Card::tmpfs:
        return out << "tmpfs";
    case Card::ext4:
        return out << "ext4";
    case Card::exfat:
        return out << "exfat";
    case Card::ext4_seconds:
        return out << "ext4_seconds";
    case Card::xfs:
        return out << "xfs";
    case Card::btrfs:
        return out << "btrfs";
    }
    return out;
}

std::string card_name(const testing::TestParamInfo<Card>& card)
{
    return testing::PrintToString(card.param);
}

void E2eTest::mount_card(Card kind, const std::string& dir, uint64_t size_bytes)
{
    switch (kind) {
    case Card::tmpfs:
        return mount_tmpfs(dir, size_bytes);
    case Card::ext4:
        return mount_ext4_image(dir, size_bytes);
    case Card::exfat:
        return mount_exfat_image(dir, size_bytes);
    case Card::ext4_seconds:
        return mount_ext4_image(dir, size_bytes, 128);
    case Card::xfs:
        return mount_xfs_image(dir, size_bytes);
    case Card::btrfs:
        return mount_btrfs_image(dir, size_bytes);
    }
}

} // namespace e2e
