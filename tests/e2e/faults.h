#pragma once

// Fault injection for the end-to-end tests, on top of harness.h: system calls
// of the running daemon made to fail with strace, resource limits lowered on
// the running daemon, standard output on a pipe the test controls, and
// faultfs, a FUSE file system that passes a real directory through and fails
// or blocks chosen operations on command (a failing or hung card).
//
// strace counts calls per system call and per thread from the moment it
// attaches, so the tests attach once the daemon has printed its summary and
// narrow the injection to one path with -P (a path argument, or a
// descriptor open on that path), rather than counting on the daemon's exact
// sequence of calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {

// ---- The daemon's messages -------------------------------------------------

std::string summary_text(const std::string& dir, int reserve);
std::string deletion_line(int reserve, const std::string& path);
std::string failure_line(const std::string& path, int error);
std::string stop_line(int signal_number);
extern const std::string reload_line;
extern const std::string search_error_line;

// The paths of the deletion lines in `out`, in the order printed, whatever
// the reserve they name.
std::vector<std::string> reported_deletions(const std::string& out);

// The lines of `out` (without their line ends) that begin with `prefix`.
std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix);

// ---- The daemon's command line ---------------------------------------------

// The words that start the daemon under test with `args`: the emulator's
// words when there is one, the binary, then `args`.
std::vector<std::string> daemon_command(const std::vector<std::string>& args);

// ---- strace --------------------------------------------------------------

// strace attached to a running process and all its threads, printing what it
// traces to its standard error, which is kept here. Every system call named
// in an injection must also be in the traced set (-e trace=...), or strace
// leaves it alone. Detaches (the process runs on untouched) when destroyed.
class Tracer {
public:
    // Attaches to `pid` with `options` (for example { "-e", "trace=statfs",
    // "-e", "inject=statfs:error=EIO:when=1", "-P", dir }) and returns once
    // strace reports the process attached; a non-fatal failure otherwise.
    Tracer(pid_t pid, const std::vector<std::string>& options);
    ~Tracer();
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    bool attached() const { return attached_; }
    // The trace so far.
    std::string trace() const;
    // How many calls strace has tampered with so far.
    size_t injected() const;
    // How many calls of `name` it has traced so far.
    size_t calls(const std::string& name) const;
    // Success once `n` calls have been tampered with.
    testing::AssertionResult wait_injected(size_t n, double seconds);
    // Detaches now and waits until strace has ended.
    void detach();

private:
    std::unique_ptr<Daemon> strace_;
    bool attached_ = false;
};

// The words for Daemon(Program { "strace" }, ...) that start the daemon under
// test with `args` below strace with `options`: the daemon's standard output
// is strace's, and the trace goes to strace's standard error together with
// the daemon's own. strace ends as the daemon does, with its exit status or
// by the signal that killed it.
std::vector<std::string> traced_daemon(
    const std::vector<std::string>& options, const std::vector<std::string>& args);

// The process strace started (the daemon under test), once it exists; -1
// and a failure after `seconds`.
pid_t traced_child(pid_t strace_pid, double seconds);

// LeakSanitizer cannot run in a traced process: in a sanitized build, a
// daemon started after this call (in this test's process) skips the leak
// check at its end. For daemons that end while strace is attached.
void without_leak_check();

// ---- Processes -------------------------------------------------------------

// The daemon under test with its standard output and standard error on
// descriptors the caller chooses (a pipe it stops reading, or whose reading
// end it closes), standard input /dev/null, default signal actions, a
// process group of its own, and killed with the thread that started it. The
// destructor kills the group and reaps it.
class BareDaemon {
public:
    BareDaemon(const std::vector<std::string>& args, int out_fd, int err_fd);
    ~BareDaemon();
    BareDaemon(const BareDaemon&) = delete;
    BareDaemon& operator=(const BareDaemon&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signal_number);
    // As Daemon::wait_exit: Exit{} (still running) at the deadline.
    Exit wait_exit(double seconds);
    bool running();

private:
    pid_t pid_ = -1;
    std::optional<Exit> exit_;
};

// The kernel function process `pid` sleeps in ("anon_pipe_write",
// "do_sys_poll"), "" when it runs or is gone.
std::string waiting_in(pid_t pid);

// Success once `pid` waits to write to a pipe: blocked in the write itself,
// or polling descriptors (its waits between passes poll none) without end.
testing::AssertionResult wait_waiting_to_write(pid_t pid, double seconds);

// How many descriptors process `pid` has open; -1 when it is gone.
int open_descriptors(pid_t pid);

// The descriptor limit under which process `pid` can open exactly `spare`
// more descriptors: new ones take the lowest free numbers, and only numbers
// below the limit. -1 when it is gone.
int descriptor_limit_leaving(pid_t pid, int spare);

// A field of /proc/PID/status in kB ("VmSize", "VmRSS"); -1 when missing.
long status_kb(pid_t pid, const std::string& field);

// Sets the soft limit `resource` of the running process `pid` to `value`
// (at most its hard limit, which stays, so the limit can be raised again);
// a failure when the kernel refuses.
testing::AssertionResult set_limit(pid_t pid, int resource, rlim_t value);

// ---- faultfs ---------------------------------------------------------------

// The faultfs rules, one a line: "OPERATION ACTION [VALUE] [path=P] [pid=N]",
// ACTION one of error ERRNO, block SECONDS (EINTR as soon as interrupted),
// hang SECONDS (interrupts ignored), zero (statfs without size), bsize BYTES
// and bavail BLOCKS (statfs reporting that block size, or that many blocks
// available). See faultfs.c for the operations and the log it writes.
class FaultFs {
public:
    FaultFs() = default;
    ~FaultFs();
    FaultFs(const FaultFs&) = delete;
    FaultFs& operator=(const FaultFs&) = delete;

    // Mounts faultfs on `dir` (created when missing), passing `backing`
    // through; its rules and log are files in `work`. Returns once it serves.
    // Fatal failures, ASSERT-style.
    void mount(const std::string& backing, const std::string& dir, const std::string& work);
    // Lifts every rule, unmounts, and waits until faultfs has ended.
    void unmount();
    bool mounted() const { return keeper_ > 0; }

    // Replaces all rules at once (by renaming a new rules file into place).
    void set_rules(const std::string& rules);
    // The events logged so far, one a line ("blocked statfs /DCIM").
    std::string log() const;
    size_t logged(const std::string& line) const;
    // Success once `line` has been logged `n` times.
    testing::AssertionResult wait_logged(const std::string& line, size_t n, double seconds);

private:
    std::string dir_;
    std::string control_;
    std::string log_;
    pid_t keeper_ = -1;
    int generation_ = 0;
};

} // namespace e2e
