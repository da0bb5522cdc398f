/*
 * Runs the daemon under test under strace, on descriptors the test picks or on a FUSE directory
 * whose operations fail on command, and reads back how it behaved. Tracer owns an strace process
 * and answers its queries from that process's standard error; BareDaemon owns a forked child and
 * its process group; FaultFs owns a keeper process, steered through a rules file and observed
 * through a log file. Progress is mostly seen by polling with wait_until on trace text, /proc
 * files or process state. The destructors detach, kill or unmount, so each object has to outlive
 * the part of the test that needs its fault.
 */
#include "faults.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#if !defined(ROOMWARDEN_BINARY) || !defined(ROOMWARDEN_EMULATOR) || !defined(ROOMWARDEN_FAULTFS)
#error "ROOMWARDEN_BINARY, ROOMWARDEN_EMULATOR and ROOMWARDEN_FAULTFS come from tests/CMakeLists.txt"
#endif

namespace e2e {
namespace {

// Compared with fs_type(dir_) in FaultFs::mount, to tell the mounted file system from the plain
// directory beneath it.
constexpr long fuse_super_magic = 0x65735546;

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t found = 0;
    // find() matches an empty string at every position and the step below would be zero, so the
    // loop would never end.
    if (part.empty())
        return found;
    // Steps past the whole match, so overlaps count once: "aa" occurs twice in "aaaa", not three
    // times.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++found;
    return found;
}

std::string file_text(const std::string& path)
{
    // A file that cannot be opened gives "", not an error. The polling callers rely on this when a
    // /proc entry has gone with its process.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The pointers borrow from `words`, which must stay alive and unchanged while they are in use. The
// null at the end is the terminator execv needs.
std::vector<char*> c_strings(const std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    for (const std::string& word : words)
        pointers.push_back(const_cast<char*>(word.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// In a child after fork: default actions and an empty mask for every signal.
void default_signals()
{
    struct sigaction action { };
    action.sa_handler = SIG_DFL;
    // Ignored signals and the blocked mask both survive execv, so without this the daemon would
    // inherit the test's. The kernel refuses the change for SIGKILL and SIGSTOP, hence the
    // unchecked result.
    for (int number = 1; number < NSIG; ++number)
        sigaction(number, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace

// ---- The daemon's messages -------------------------------------------------

const std::string reload_line = "Configure file has been changed, begin to reload config ...\n";
const std::string search_error_line = "918: got error return\n";

std::string summary_text(const std::string& dir, int reserve)
{
    return "Monitoring directory: " + dir + "\nReserved space:       " + std::to_string(reserve) + " MB\n";
}

std::string deletion_line(int reserve, const std::string& path)
{
    return "Free space is smaller than " + std::to_string(reserve) + " MB, delete file " + path + "\n";
}

std::string failure_line(const std::string& path, int error)
{
    return "Fail to delete file " + path + ", errno=" + std::to_string(error) + "\n";
}

std::string stop_line(int signal_number)
{
    return "got SIG " + std::to_string(signal_number) + ", exiting...\n";
}

std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix)
{
    std::vector<std::string> lines;
    // Looks for `prefix` at position 0 only. An empty prefix matches every line, which
    // Tracer::calls uses to split a trace, and a last line without a line end is included.
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);)
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
    return lines;
}

std::vector<std::string> reported_deletions(const std::string& out)
{
    // These two repeat the fixed text of deletion_line and must change together with it.
    const std::string lead = "Free space is smaller than ";
    const std::string marker = " MB, delete file ";
    std::vector<std::string> paths;
    for (const std::string& line : lines_starting(out, lead)) {
        // Takes the first marker, which follows the reserve directly, so a path that contains the
        // same words stays whole. "Free space is smaller than 100 MB, delete file /a/b" gives
        // "/a/b".
        size_t at = line.find(marker);
        if (at != std::string::npos)
            paths.push_back(line.substr(at + marker.size()));
    }
    return paths;
}

// ---- The daemon's command line ---------------------------------------------

std::vector<std::string> daemon_command(const std::vector<std::string>& args)
{
    std::vector<std::string> words;
    const std::string emulator = ROOMWARDEN_EMULATOR;
    // Splits at '|' and drops empty words: "a||b" gives "a" and "b". min() turns the npos of the
    // last word into the end of the string, and an empty emulator adds no word at all.
    for (size_t start = 0; start <= emulator.size();) {
        size_t end = std::min(emulator.find('|', start), emulator.size());
        if (end > start)
            words.push_back(emulator.substr(start, end - start));
        start = end + 1;
    }
    words.push_back(ROOMWARDEN_BINARY);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// ---- strace --------------------------------------------------------------

Tracer::Tracer(pid_t pid, const std::vector<std::string>& options)
{
    // -f takes in all threads of the process, and -y prints the path behind each descriptor.
    std::vector<std::string> args = { "-f", "-y", "-p", std::to_string(pid) };
    args.insert(args.end(), options.begin(), options.end());
    strace_ = std::make_unique<Daemon>(Program { "strace" }, args);
    const std::string attach = "Process " + std::to_string(pid) + " attached";
    bool ended = false;
    // The wait also stops when strace ends, so that a refused attach does not cost the full ten
    // seconds. That makes the wait succeed without an attach, which is why the message is looked
    // for once more afterwards.
    attached_ = wait_until(
                    [&] {
                        ended = !strace_->running();
                        return ended || strace_->err().find(attach) != std::string::npos;
                    },
                    10)
        && strace_->err().find(attach) != std::string::npos;
    if (!attached_)
        ADD_FAILURE() << "strace did not attach to " << pid << (ended ? " (it ended)" : "") << ":\n"
                      << strace_->err();
}

Tracer::~Tracer()
{
    detach();
}

std::string Tracer::trace() const
{
    return strace_ ? strace_->err() : "";
}

size_t Tracer::injected() const
{
    return occurrences(trace(), "(INJECTED)");
}

size_t Tracer::calls(const std::string& name) const
{
    // Counts lines, with the name anywhere in them because strace -f puts a process number in
    // front. A call split in two by another thread counts once: its second half reads "<... NAME
    // resumed>", without the parenthesis after the name.
    size_t found = 0;
    for (const std::string& line : lines_starting(trace(), ""))
        found += line.find(name + "(") != std::string::npos;
    return found;
}

testing::AssertionResult Tracer::wait_injected(size_t n, double seconds)
{
    if (wait_until([&] { return injected() >= n; }, seconds))
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
        << "strace tampered with " << injected() << " of " << n << " calls in time; its trace:\n"
        << trace();
}

void Tracer::detach()
{
    // Makes a second call do nothing, so the destructor can follow an explicit detach().
    if (!strace_ || !strace_->running())
        return;
    // strace detaches on SIGINT and leaves the process running.
    strace_->signal(SIGINT);
    // Exit{} means still running at the deadline; any real end of strace passes.
    EXPECT_NE(strace_->wait_exit(10), Exit {}) << "strace did not detach";
}

std::vector<std::string> traced_daemon(
    const std::vector<std::string>& options, const std::vector<std::string>& args)
{
    std::vector<std::string> words = { "-f", "-y" };
    words.insert(words.end(), options.begin(), options.end());
    // Ends strace's own options, so that the daemon's arguments are not read as such.
    words.push_back("--");
    for (const std::string& word : daemon_command(args))
        words.push_back(word);
    return words;
}

pid_t traced_child(pid_t strace_pid, double seconds)
{
    // Lists the children of strace's main thread, whose thread number equals the process number.
    // The file is empty until strace forks, so reading a number from it fails and the wait goes
    // on.
    const std::string children
        = "/proc/" + std::to_string(strace_pid) + "/task/" + std::to_string(strace_pid) + "/children";
    pid_t child = -1;
    bool found = wait_until(
        [&] {
            std::istringstream pids(file_text(children));
            return static_cast<bool>(pids >> child);
        },
        seconds);
    if (!found) {
        ADD_FAILURE() << "strace " << strace_pid << " started no process";
        return -1;
    }
    return child;
}

void without_leak_check()
{
    if (!ROOMWARDEN_SANITIZED)
        return;
    // Keeps what is already set and appends, since a later option overrides an earlier one: "a=1"
    // becomes "a=1:detect_leaks=0". Unset or empty gives just "detect_leaks=0", without a leading
    // colon.
    const char* options = getenv("ASAN_OPTIONS");
    std::string more
        = std::string(options ? options : "") + (options && *options ? ":" : "") + "detect_leaks=0";
    setenv("ASAN_OPTIONS", more.c_str(), 1);
}

// ---- Processes -------------------------------------------------------------

BareDaemon::BareDaemon(const std::vector<std::string>& args, int out_fd, int err_fd)
{
    // Built before the fork, because the child must not allocate memory. `words` points into
    // `argv`.
    std::vector<std::string> argv = daemon_command(args);
    std::vector<char*> words = c_strings(argv);
    int report[2];
    // Tells the parent how execv went. Success closes the child's writing end through O_CLOEXEC
    // and the parent reads end of file; failure sends the errno.
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Async-signal-safe calls only: the test has other threads.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before the prctl call would never trigger the death signal; the
        // changed parent number gives that away.
        if (getppid() != parent)
            _exit(127);
        // Done here and again in the parent, so the group exists whichever of the two runs first.
        // The destructor needs it for kill(-pid_).
        setpgid(0, 0);
        // The copies made by dup2 lose close-on-exec, so they stay open in the daemon.
        dup2(null_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        default_signals();
        execv(words[0], words.data());
        int cause = errno;
        (void)!write(report[1], &cause, sizeof cause);
        _exit(127);
    }
    // Saved at once, as the close calls below may overwrite errno.
    int fork_error = errno;
    // Without this the parent would hold a writing end itself and the read below would never see
    // end of file.
    close(report[1]);
    close(null_fd);
    if (pid < 0) {
        close(report[0]);
        ADD_FAILURE() << "fork: " << strerror(fork_error);
        return;
    }
    setpgid(pid, pid);
    int cause = 0;
    ssize_t got;
    while ((got = read(report[0], &cause, sizeof cause)) < 0 && errno == EINTR) { }
    close(report[0]);
    // A whole errno arrived, so execv failed. The child is reaped here and pid_ stays -1, which
    // leaves the destructor nothing to do.
    if (got == static_cast<ssize_t>(sizeof cause)) {
        waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(cause);
        return;
    }
    pid_ = pid;
}

BareDaemon::~BareDaemon()
{
    if (pid_ <= 0)
        return;
    // The negative number reaches the whole group, including processes the daemon or an emulator
    // started in it.
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) { }
}

void BareDaemon::signal(int signal_number)
{
    if (pid_ <= 0 || kill(pid_, signal_number) != 0)
        ADD_FAILURE() << "signal " << signal_number << " to " << pid_ << ": " << strerror(errno);
}

bool BareDaemon::running()
{
    if (exit_)
        return false;
    if (pid_ <= 0)
        return false;
    siginfo_t info {};
    // WNOWAIT leaves the ended child unreaped, so its number cannot be reused before the
    // destructor signals and reaps it. With WNOHANG, a si_pid still zero means that it has not
    // ended yet.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return true;
    // si_status holds the exit status after CLD_EXITED, otherwise the number of the signal that
    // killed the child. The result is kept, so later calls need no system call.
    exit_ = info.si_code == CLD_EXITED ? exited(info.si_status) : killed_by(info.si_status);
    return false;
}

Exit BareDaemon::wait_exit(double seconds)
{
    if (pid_ <= 0 || !wait_until([this] { return !running(); }, seconds))
        return Exit {};
    // Set by now: with a valid pid_, running() returns false only once exit_ is filled.
    return *exit_;
}

std::string waiting_in(pid_t pid)
{
    return file_text("/proc/" + std::to_string(pid) + "/wchan");
}

testing::AssertionResult wait_waiting_to_write(pid_t pid, double seconds)
{
    // Kept outside the lambda so that the failure message can show the last state seen.
    std::string where, call;
    auto waiting = [&] {
        where = waiting_in(pid);
        if (where.ends_with("pipe_write"))
            return true;
        // "NUMBER FDS NFDS TIMEOUT ...": a poll of some descriptors with no
        // timeout, as a write waiting for room does.
        std::istringstream fields(call = file_text("/proc/" + std::to_string(pid) + "/syscall"));
        std::string number, fds, nfds, timeout;
        fields >> number >> fds >> nfds >> timeout;
        // For ppoll the third argument is a pointer, and null means no time limit. When the
        // process is running, the file holds a single word, `timeout` stays empty and the test
        // fails.
        return where.ends_with("sys_poll") && nfds != "0x0" && timeout == "0x0";
    };
    if (wait_until(waiting, seconds))
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
        << "process " << pid << " waits in \"" << where << "\" (" << call << "), not for room in a pipe";
}

int open_descriptors(pid_t pid)
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

int descriptor_limit_leaving(pid_t pid, int spare)
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir)
        return -1;
    std::vector<int> used;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            used.push_back(atoi(entry->d_name));
    closedir(dir);
    // Walks the numbers upwards, using up one `spare` for each free one, and returns the next free
    // number after that. With 0, 1, 2 and 5 open and `spare` 2, it passes 3 and 4 and returns 6;
    // `spare` 0 gives 3.
    for (int number = 0;; ++number)
        if (std::find(used.begin(), used.end(), number) == used.end() && spare-- == 0)
            return number;
}

long status_kb(pid_t pid, const std::string& field)
{
    std::istringstream status(file_text("/proc/" + std::to_string(pid) + "/status"));
    // The colon keeps a field from matching a longer name. strtol skips the blanks after it and
    // stops before the unit.
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

testing::AssertionResult set_limit(pid_t pid, int resource, rlim_t value)
{
    struct rlimit limit;
    if (prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &limit) != 0)
        return testing::AssertionFailure() << "prlimit " << pid << ": " << strerror(errno);
    // Only the soft limit changes. A value above the hard limit is cut down to it: 10000 under a
    // hard limit of 4096 sets 4096.
    limit.rlim_cur = std::min(value, limit.rlim_max);
    if (prlimit(pid, static_cast<__rlimit_resource>(resource), &limit, nullptr) == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
        << "prlimit " << pid << " resource " << resource << " to " << value << ": " << strerror(errno);
}

// ---- faultfs ---------------------------------------------------------------

FaultFs::~FaultFs()
{
    unmount();
}

void FaultFs::mount(const std::string& backing, const std::string& dir, const std::string& work)
{
    // The ASSERT macros return from this function only, so a caller that must stop as well has to
    // check for a fatal failure itself.
    ASSERT_FALSE(mounted()) << "faultfs is already mounted on " << dir_;
    ASSERT_NO_FATAL_FAILURE(make_dir(dir));
    ASSERT_NO_FATAL_FAILURE(make_dir(work));
    dir_ = dir;
    control_ = work + "/faultfs.rules";
    log_ = work + "/faultfs.log";
    ASSERT_NO_FATAL_FAILURE(write_text(control_, ""));
    // The wait below counts "ready" lines, so one left by an earlier mount with the same `work`
    // must not remain.
    ASSERT_NO_FATAL_FAILURE(write_text(log_, ""));

    std::vector<std::string> argv
        = { ROOMWARDEN_FAULTFS, backing, dir, control_, log_, "-o", "max_threads=32" };
    // faultfs runs below a keeper of its own, as the exFAT driver does.
    const std::string output = work + "/faultfs.output";
    std::string error;
    pid_t keeper = start_fuse_driver(argv, output, error);
    ASSERT_GT(keeper, 0) << "faultfs: " << error;
    // Set before the wait, because unmount() does nothing without a keeper and has to clean up if
    // the mount never comes up.
    keeper_ = keeper;
    bool up = wait_until(
        [&] { return has_ended(keeper_) || (fs_type(dir_) == fuse_super_magic && logged("ready") > 0); }, 10);
    if (!up || has_ended(keeper_)) {
        // FAIL returns at once, so the output is read and the keeper reaped before it.
        std::string said = file_text(output);
        unmount();
        FAIL() << "faultfs did not mount " << backing << " on " << dir << ":\n" << said;
    }
}

void FaultFs::unmount()
{
    if (keeper_ <= 0)
        return;
    // A fatal failure in set_rules returns from set_rules only; the unmount still goes on.
    set_rules("");
    // EINVAL means that nothing is mounted there, as when faultfs ended early. Other errors, such
    // as a busy mount, fall back to a lazy unmount.
    if (umount2(dir_.c_str(), 0) != 0 && errno != EINVAL && umount2(dir_.c_str(), MNT_DETACH) != 0)
        ADD_FAILURE() << "unmount " << dir_ << ": " << strerror(errno);
    if (!wait_until([&] { return has_ended(keeper_); }, 10))
        kill(keeper_, SIGTERM);
    // Blocks until the keeper is gone and reaps it; only then does mounted() turn false and allow
    // another mount.
    waitpid(keeper_, nullptr, 0);
    keeper_ = -1;
}

void FaultFs::set_rules(const std::string& rules)
{
    if (control_.empty())
        return;
    // Written beside the live file under a new number, such as "faultfs.rules.1", then renamed
    // over it. The rename is atomic, so a reader opening the rules finds the old set or the new
    // one, never half of either.
    const std::string fresh = control_ + "." + std::to_string(++generation_);
    ASSERT_NO_FATAL_FAILURE(write_text(fresh, rules));
    ASSERT_EQ(rename(fresh.c_str(), control_.c_str()), 0) << control_ << ": " << strerror(errno);
}

std::string FaultFs::log() const
{
    return log_.empty() ? "" : file_text(log_);
}

size_t FaultFs::logged(const std::string& line) const
{
    std::istringstream lines(log());
    size_t found = 0;
    // Compares whole lines, so "ready" does not count a longer line that contains it.
    for (std::string logged_line; std::getline(lines, logged_line);)
        found += logged_line == line;
    return found;
}

testing::AssertionResult FaultFs::wait_logged(const std::string& line, size_t n, double seconds)
{
    if (wait_until([&] { return logged(line) >= n; }, seconds))
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
        << "faultfs logged \"" << line << "\" " << logged(line) << " of " << n << " times in time; its log:\n"
        << log();
}

} // namespace e2e
