#pragma once

// systemd's notification protocol, spoken only where NOTIFY_SOCKET names a
// socket (a service of Type=notify): one datagram per message on that Unix
// socket. Without NOTIFY_SOCKET every call here does nothing, and costs no
// system call.

// Reads NOTIFY_SOCKET and opens the socket. Call once at start.
void notify_init();

// Sends `message` ("READY=1", "RELOADING=1", "STOPPING=1").
void notify(const char* message);

// Sends "STATUS=" and the text made from `format` when it differs from the
// status sent last. Pass names through Printable, as in the messages: a
// line end would end the status early.
void notify_status(const char* format, ...) __attribute__((format(printf, 1, 2)));
