#pragma once

#include <cstdint>

// SIGINT and SIGTERM end the daemon through its normal return path; SIGHUP
// asks for a reload. Their handlers only record the signal. The stop signals
// are let in at any time and interrupt whatever slow call the daemon is in
// (a write to a full log pipe, a call on a hung FUSE card), since their
// handler does not ask for restarts; long work tests stop_signal_number()
// between its steps, which costs no system call. SIGHUP restarts the calls
// it interrupts and only cuts a wait short. Every other signal is blocked.

// Blocks every other signal and installs the recording handlers. Returns 0,
// or -1 when the signal set-up failed.
int setup_stop_signals();

// The reaction to SIGINT and SIGTERM: records the signal number.
void handle_exit_signal(int number);

// The reaction to SIGHUP: records that a reload was asked for.
void handle_reload_signal(int number);

// Returns the number of the stop signal received so far, or 0.
int stop_signal_number();

// Returns true once for every reload asked for since the last call, and
// forgets it.
bool take_reload_request();

// Whether a reload was asked for and not yet taken.
bool reload_pending();

// Waits `seconds` seconds, or less when a stop or a reload request arrives
// (or has arrived): returns 0 after the full wait, -1 on a stop, 1 when a
// reload was asked for (still to be taken with take_reload_request()). One
// system call, and no window in which a signal could arrive unseen.
int pause_seconds(unsigned seconds);

// Waits `seconds` seconds, or less when a stop arrives (or has arrived); a
// reload request does not shorten it and is left to be taken. Returns 0
// after the full wait, -1 on a stop. For the pause before the daemon ends,
// which paces a supervisor that restarts it at once.
int pause_unless_stopped(unsigned seconds);

// Waits `milliseconds` milliseconds, or less when a stop arrives (or has
// arrived), as pause_unless_stopped does: 0 after the full wait, -1 on a
// stop. For the short waits between two looks at something the kernel
// finishes in the background.
int pause_ms_unless_stopped(unsigned milliseconds);

// The monotonic clock in nanoseconds, for measuring waits and telling a
// pause from a setting of the wall clock.
int64_t monotonic_ns();

// For tests: forgets every recorded signal.
void forget_signals();
