#include "support/stop_signal.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <linux/time_types.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t exit_signal = 0;
volatile sig_atomic_t reload_asked = 0;
// Changed by every handler call. The waits sleep on it with a futex, which
// returns at once when it changed after the caller looked at the records:
// a signal landing just before the wait cannot be slept through.
volatile sig_atomic_t signal_serial = 0;

int install(int number, void (*handler)(int), int flags)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    // The handlers never nest, so their plain updates of the records are safe.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    return sigaction(number, &action, nullptr);
}

// Sleeps on the records' serial for `length`: true once that has passed,
// false as soon as a signal came in since the caller read `seen` (EINTR, or
// EAGAIN when it came before the call); the records then tell which.
bool sleep_unless_signalled(int seen, const struct timespec& length)
{
    auto* serial = const_cast<sig_atomic_t*>(&signal_serial);
#ifdef SYS_futex_time64
    // A 32-bit processor: the kernel's futex call reads a time of two longs,
    // whatever width glibc gives time_t; the call of 64-bit times (5.1) is
    // taken where the kernel has it.
    struct __kernel_timespec wide = {length.tv_sec, length.tv_nsec};
    long result = syscall(SYS_futex_time64, serial, FUTEX_WAIT_PRIVATE, seen, &wide, nullptr, 0);
    if (result != 0 && errno == ENOSYS) {
        struct {
            long tv_sec;
            long tv_nsec;
        } narrow = {static_cast<long>(length.tv_sec), length.tv_nsec};
        result = syscall(SYS_futex, serial, FUTEX_WAIT_PRIVATE, seen, &narrow, nullptr, 0);
    }
#else
    long result = syscall(SYS_futex, serial, FUTEX_WAIT_PRIVATE, seen, &length, nullptr, 0);
#endif
    return result != 0 && errno == ETIMEDOUT;
}

// Waits `length_ns` nanoseconds, or less when a stop arrives: 0, or -1 on a stop.
int pause_ns_unless_stopped(int64_t length_ns)
{
    const int64_t end = monotonic_ns() + length_ns;
    for (;;) {
        int seen = signal_serial;
        if (exit_signal)
            return -1;
        int64_t left = end - monotonic_ns();
        if (left <= 0)
            return 0;
        const struct timespec length = {static_cast<time_t>(left / 1'000'000'000),
                                        static_cast<long>(left % 1'000'000'000)};
        if (sleep_unless_signalled(seen, length))
            return 0;
    }
}

} // namespace

int64_t monotonic_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void handle_exit_signal(int number)
{
    exit_signal = number;
    signal_serial = signal_serial + 1;
}

void handle_reload_signal(int)
{
    reload_asked = 1;
    signal_serial = signal_serial + 1;
}

int setup_stop_signals()
{
    sigset_t others;
    sigfillset(&others);
    sigdelset(&others, SIGINT);
    sigdelset(&others, SIGTERM);
    sigdelset(&others, SIGHUP);
    if (sigprocmask(SIG_SETMASK, &others, nullptr) != 0)
        return -1;
    // No SA_RESTART for a stop: a call blocked on a stalled log reader or a
    // hung card must return so that the daemon can end.
    if (install(SIGINT, handle_exit_signal, 0) != 0 || install(SIGTERM, handle_exit_signal, 0) != 0
        || install(SIGHUP, handle_reload_signal, SA_RESTART) != 0)
        return -1;
    return 0;
}

int stop_signal_number()
{
    return exit_signal;
}

bool take_reload_request()
{
    if (!reload_asked)
        return false;
    reload_asked = 0;
    return true;
}

bool reload_pending()
{
    return reload_asked != 0;
}

int pause_seconds(unsigned seconds)
{
    const struct timespec length = {static_cast<time_t>(seconds), 0};
    for (;;) {
        int seen = signal_serial;
        if (exit_signal)
            return -1;
        if (reload_asked)
            return 1;
        if (sleep_unless_signalled(seen, length))
            return 0;
    }
}

int pause_unless_stopped(unsigned seconds)
{
    return pause_ns_unless_stopped(static_cast<int64_t>(seconds) * 1'000'000'000);
}

int pause_ms_unless_stopped(unsigned milliseconds)
{
    return pause_ns_unless_stopped(static_cast<int64_t>(milliseconds) * 1'000'000);
}

void forget_signals()
{
    exit_signal = 0;
    reload_asked = 0;
}
