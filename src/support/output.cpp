#include "support/output.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/stop_signal.h"

namespace {

enum class Sink {
    blocking,    // a file, or a stream we could not open afresh
    nonblocking, // our own non-blocking description of a pipe or terminal
    socket,      // a socket, written with MSG_DONTWAIT
};

Sink sinks[3] = {Sink::blocking, Sink::blocking, Sink::blocking};

void prepare(int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return;
    if (S_ISSOCK(status.st_mode)) {
        sinks[fd] = Sink::socket;
        return;
    }
    if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode))
        return;
    // O_NONBLOCK on the inherited description would change it for the
    // reader's side and for the shell too; a description of our own changes
    // nothing for anyone else.
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0)
        return;
    if (dup2(own, fd) == fd)
        sinks[fd] = Sink::nonblocking;
    close(own);
}

// Waits until `fd` takes more, or a stop arrives. The stop signals are
// blocked while the stop is tested and let in atomically for the wait, so a
// stop arriving in between cannot be missed. Returns 0, or -1 on a stop.
int await_writable(int fd)
{
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stops, &before) != 0)
        return -1;
    int result = -1;
    if (stop_signal_number() == 0) {
        sigset_t during = before;
        sigdelset(&during, SIGINT);
        sigdelset(&during, SIGTERM);
        struct pollfd wanted = {fd, POLLOUT, 0};
        (void)ppoll(&wanted, 1, nullptr, &during);
        result = stop_signal_number() == 0 ? 0 : -1;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return result;
}

void write_all(int fd, const char* text, size_t length)
{
    Sink sink = sinks[fd];
    while (length > 0) {
        ssize_t written = sink == Sink::socket ? send(fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                                               : write(fd, text, length);
        if (written > 0) {
            text += written;
            length -= static_cast<size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            if (stop_signal_number() != 0)
                return;
        } else if (written < 0 && errno == EAGAIN && sink != Sink::blocking) {
            if (await_writable(fd) != 0)
                return;
        } else {
            return; // a closed or failing log: the text is lost, the daemon goes on
        }
    }
}

void vsay(int fd, const char* format, va_list arguments)
{
    char buffer[4096];
    va_list again;
    va_copy(again, arguments);
    int length = vsnprintf(buffer, sizeof buffer, format, arguments);
    if (length < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(length) < sizeof buffer) {
        write_all(fd, buffer, static_cast<size_t>(length));
    } else {
        std::string text(static_cast<size_t>(length) + 1, '\0');
        vsnprintf(text.data(), text.size(), format, again);
        write_all(fd, text.data(), static_cast<size_t>(length));
    }
    va_end(again);
}

bool needs_escape(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

} // namespace

void prepare_output()
{
    prepare(STDOUT_FILENO);
    prepare(STDERR_FILENO);
}

void say(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vsay(STDOUT_FILENO, format, arguments);
    va_end(arguments);
}

void error_say(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vsay(STDERR_FILENO, format, arguments);
    va_end(arguments);
}

Printable::Printable(const char* text) : text_(text)
{
    const char* at = text;
    while (*at && !needs_escape(static_cast<unsigned char>(*at)))
        ++at;
    if (!*at)
        return;
    static const char digits[] = "0123456789abcdef";
    escaped_.assign(text, static_cast<size_t>(at - text));
    for (; *at; ++at) {
        auto c = static_cast<unsigned char>(*at);
        if (needs_escape(c)) {
            char code[4] = {'\\', 'x', digits[c >> 4], digits[c & 15]};
            escaped_.append(code, sizeof code);
        } else {
            escaped_ += static_cast<char>(c);
        }
    }
    text_ = escaped_.c_str();
}
