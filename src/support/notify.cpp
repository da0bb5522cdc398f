/*
 * Sends service state as datagrams through one process-wide socket. notify_init must run first: it
 * stores the address and descriptor that the senders use, and while the descriptor is invalid they
 * return at once. notify_status remembers its last text and passes new ones to notify.
 */
#include "support/notify.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/unique_fd.h"

namespace {

UniqueFd notify_fd;
struct sockaddr_un notify_address;
socklen_t notify_address_length = 0;
std::string last_status;

} // namespace

void notify_init()
{
    const char* name = getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@') || strlen(name) >= sizeof notify_address.sun_path)
        return;
    notify_address = {};
    notify_address.sun_family = AF_UNIX;
    size_t length = strlen(name);
    memcpy(notify_address.sun_path, name, length);
    if (name[0] == '@')
        notify_address.sun_path[0] = '\0'; // an abstract socket
    // The length leaves out any trailing NUL, since in an abstract name every counted byte is
    // significant: "@ab" counts 3 bytes after the offset.
    notify_address_length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);
    notify_fd = UniqueFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

void notify(const char* message)
{
    if (!notify_fd.valid())
        return;
    (void)sendto(notify_fd.fd, message, strlen(message), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const struct sockaddr*>(&notify_address), notify_address_length);
}

void notify_status(const char* format, ...)
{
    if (!notify_fd.valid())
        return;
    char text[1024] = "STATUS=";
    va_list arguments;
    va_start(arguments, format);
    // Writing starts after the 7 bytes of "STATUS="; longer text is cut at 1016 bytes.
    vsnprintf(text + 7, sizeof text - 7, format, arguments);
    va_end(arguments);
    if (last_status == text)
        return;
    last_status = text;
    notify(text);
}
