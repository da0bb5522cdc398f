#pragma once

#include <cstddef>
#include <string>

// Every message of the daemon goes through say(), printf-style, to standard
// output; error_say() writes to standard error. Each call writes its text
// at once. A log reader that stops reading (a full pipe, a paused pager, a
// terminal held with Ctrl-S) never holds the daemon beyond a stop signal:
// the write waits only until a stop arrives, and the rest of that text is
// then lost. A closed log (EPIPE) or a failing one loses the text and
// nothing else.

// Makes a blocked write to a pipe or terminal on standard output or standard
// error interruptible by a stop: such a stream is opened afresh without
// blocking (only this process's copy changes, never the reader's or the
// shell's), and a socket is written with MSG_DONTWAIT. Call once at start.
void prepare_output();

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void error_say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A name or path as messages print it: every byte below 0x20 and the byte
// 0x7f as a backslash, "x" and two lower-case hex digits, so that a name
// from the card cannot start a line of its own in the log. Text without
// such bytes is used as it is, without a copy.
class Printable {
public:
    explicit Printable(const char* text);
    explicit Printable(const std::string& text) : Printable(text.c_str()) {}
    const char* c_str() const { return text_; }

private:
    std::string escaped_;
    const char* text_;
};
