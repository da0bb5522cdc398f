#pragma once

// SIGINT and SIGTERM end the daemon through its normal return path. They are
// kept blocked like every other signal and let in only while the process
// waits, so a stop can never land in the middle of a printf or a deletion;
// long work asks stop_requested() between its steps instead.

// Blocks every signal and installs the recording reaction for SIGINT and
// SIGTERM. Returns 0, or -1 when the signal set-up failed.
int setup_stop_signals();

// The reaction to SIGINT and SIGTERM: records the signal number, nothing else.
void handle_exit_signal(int number);

// Returns the number of the stop signal received so far, or 0. Takes a
// signal that is pending but not yet delivered, so it also notices a stop
// that arrived while the process was busy.
int stop_requested();

// Returns the number of the stop signal received while waiting, or 0; a
// plain read of the record, for places that follow a wait.
int stop_signal_number();

// Waits `seconds` seconds, or less when SIGINT or SIGTERM arrives (or has
// arrived). Returns 0 after the full wait, -1 when a stop was requested.
int pause_seconds(unsigned seconds);
