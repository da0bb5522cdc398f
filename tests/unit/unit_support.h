#pragma once

// Small helpers shared by the unit tests: a private temporary directory per
// test, file and directory set-up with chosen modification times, and the
// capture of what a call prints to standard output.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "reclaim/oldest_search.h"
#include "settings/ignore_list.h"
#include "settings/settings.h"

namespace unit {

// Runs `call` with the descriptor of `stream` sent to a temporary file and
// returns every byte written to it meanwhile. The stream is flushed on both
// sides so that nothing buffered before or during the call lands on the
// wrong side.
template <typename Call>
std::string capture_stream(FILE* stream, Call&& call)
{
    int fd = fileno(stream);
    fflush(stream);
    FILE* sink = tmpfile();
    if (!sink) {
        ADD_FAILURE() << "tmpfile: " << strerror(errno);
        call();
        return {};
    }
    int saved = dup(fd);
    dup2(fileno(sink), fd);
    call();
    fflush(stream);
    dup2(saved, fd);
    close(saved);

    std::string text;
    char chunk[4096];
    off_t offset = 0;
    for (;;) {
        ssize_t got = pread(fileno(sink), chunk, sizeof chunk, offset);
        if (got <= 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
        offset += got;
    }
    fclose(sink);
    return text;
}

template <typename Call>
std::string capture_stdout(Call&& call)
{
    return capture_stream(stdout, std::forward<Call>(call));
}

inline bool exists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

inline bool is_symlink(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

inline void write_file(const std::string& path, const std::string& content)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path << ": " << strerror(errno);
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), file), content.size());
    ASSERT_EQ(fclose(file), 0);
}

inline std::string read_file(const std::string& path)
{
    std::string text;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) {
        ADD_FAILURE() << path << ": " << strerror(errno);
        return text;
    }
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    fclose(file);
    return text;
}

inline void make_dir(const std::string& path)
{
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path << ": " << strerror(errno);
}

inline void make_symlink(const std::string& target, const std::string& path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << strerror(errno);
}

// Sets the modification time of `path` itself (a link's own time, not its
// target's), so ages are exact without waiting for the clock.
inline void set_mtime(const std::string& path, time_t seconds, long nanoseconds = 0)
{
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    times[1].tv_sec = seconds;
    times[1].tv_nsec = nanoseconds;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
        << path << ": " << strerror(errno);
}

inline int remove_one(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

inline void remove_tree(const std::string& path)
{
    (void)nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

// The names in `dir` besides "." and "..", sorted.
inline std::vector<std::string> list_names(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* stream = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(stream)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(stream);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string current_dir()
{
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// Replaces every "{dir}" in `text` with `dir`.
inline std::string expand(std::string text, const std::string& dir)
{
    const std::string token = "{dir}";
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + dir.size()))
        text.replace(at, token.size(), dir);
    return text;
}

// Replaces every `dir` in `text` with "{dir}".
inline std::string expand_back(std::string text, const std::string& dir)
{
    const std::string token = "{dir}";
    for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at + token.size()))
        text.replace(at, dir.size(), token);
    return text;
}

// The names of the batch, in order.
inline std::vector<std::string> candidate_names(const CandidateList& list)
{
    std::vector<std::string> names;
    for (int32_t i = 0; i < list.entry_count; ++i)
        names.emplace_back(list.batch.name(list.batch.items[list.first + static_cast<size_t>(i)]));
    return names;
}

// The names the ignore list holds, in order.
inline std::vector<std::string> ignore_names()
{
    std::vector<std::string> names;
    for (size_t i = 0; i < settings.ignore_list.count; ++i)
        names.emplace_back(settings.ignore_list.names[i].get());
    return names;
}

// Every test starts from the initial settings; the settings record is one
// global, so whatever a test set up must not reach the next one.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_settings();
        release_ignore_list();
    }
    void TearDown() override
    {
        release_ignore_list();
        reset_settings();
    }
};

// SettingsTest plus a fresh directory under /tmp, removed afterwards. The
// working directory is put back too, for tests that change into the
// temporary directory.
class TempDirTest : public SettingsTest {
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        saved_cwd = current_dir();
        char pattern[] = "/tmp/roomwarden-unit-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << strerror(errno);
        temp = pattern;
    }
    void TearDown() override
    {
        if (!saved_cwd.empty() && chdir(saved_cwd.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << saved_cwd;
        if (!temp.empty())
            remove_tree(temp);
        SettingsTest::TearDown();
    }

    std::string path(const std::string& relative) const { return temp + "/" + relative; }

    std::string temp;
    std::string saved_cwd;
};

// A temporary directory with the monitored directory "mon" and, beside it,
// "outside" holding "outside/x": what links point at and what neither a
// search nor a removal may ever reach.
class MonitoredTreeTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        mon = path("mon");
        make_dir(mon);
        make_dir(path("outside"));
        write_file(path("outside/x"), "outside");
        use_monitor_dir(mon);
    }

    void TearDown() override
    {
        drop_candidates(list);
        TempDirTest::TearDown();
    }

    void use_monitor_dir(const std::string& dir)
    {
        ASSERT_LT(dir.size(), sizeof settings.monitor_dir);
        strcpy(settings.monitor_dir, dir.c_str());
    }

    std::string mon;
    CandidateList list;
};

} // namespace unit
