// Preloaded into the daemon, this plays a kernel older than 5.4, which hands
// over the names it reads from a card's directories without checking them:
// a crafted card's directory entry may then hold a '/'. Every entry whose
// name is UNCHECKED_NAME_FROM is listed as UNCHECKED_NAME_TO instead (no
// longer than it, so the record keeps its length); nothing else changes.

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/types.h>

extern "C" ssize_t getdents64(int fd, void* buffer, size_t length)
{
    using Call = ssize_t (*)(int, void*, size_t);
    static Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "getdents64"));
    ssize_t got = real(fd, buffer, length);
    const char* from = getenv("UNCHECKED_NAME_FROM");
    const char* to = getenv("UNCHECKED_NAME_TO");
    if (got <= 0 || !from || !to || strlen(to) > strlen(from))
        return got;
    for (ssize_t at = 0; at < got;) {
        auto* entry = reinterpret_cast<struct dirent64*>(static_cast<char*>(buffer) + at);
        at += entry->d_reclen;
        if (strcmp(entry->d_name, from) == 0)
            memcpy(entry->d_name, to, strlen(to) + 1);
    }
    return got;
}
