#pragma once

#include <dirent.h>
#include <unistd.h>

// Owns one file descriptor and closes it when it goes out of scope.
struct UniqueFd {
    int fd = -1;

    UniqueFd() = default;
    explicit UniqueFd(int descriptor) : fd(descriptor) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    bool valid() const { return fd >= 0; }

    // Closes the descriptor now and returns close()'s result (0 when none was held).
    int reset()
    {
        int result = 0;
        if (fd >= 0)
            result = ::close(fd);
        fd = -1;
        return result;
    }
};

// Owns one directory stream and closes it when it goes out of scope.
struct UniqueDir {
    DIR* dir = nullptr;

    UniqueDir() = default;
    explicit UniqueDir(DIR* stream) : dir(stream) {}
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;
    ~UniqueDir()
    {
        if (dir)
            ::closedir(dir);
    }
};
