#include "reclaim/oldest_search.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/ignore_list.h"
#include "settings/settings.h"
#include "support/stop_signal.h"
#include "support/text.h"
#include "support/unique_fd.h"

char scan_path[scan_path_size];
size_t scan_root_length = 0;

namespace {

constexpr size_t longest_path = 510;
constexpr size_t skip_text_size = 516;

// A directory that held nothing eligible, not to be entered again during
// the same search.
struct SkipRecord {
    char parent[skip_text_size];
    char name[skip_text_size];
    std::unique_ptr<SkipRecord> next;
};

std::unique_ptr<SkipRecord> skip_list;

bool is_skipped(const char* parent, const char* name)
{
    for (const SkipRecord* record = skip_list.get(); record; record = record->next.get())
        if (strcmp(record->parent, parent) == 0 && strcmp(record->name, name) == 0)
            return true;
    return false;
}

// When the record cannot be had, the search only loses it: it goes up and
// enters the same directory again.
void record_skip(const char* parent, const char* name)
{
    std::unique_ptr<SkipRecord> record(new (std::nothrow) SkipRecord);
    if (!record) {
        printf("line(%d): malloc error\n", 304);
        return;
    }
    printf("skip dir %s/%s\n", parent, name);
    copy_cut(record->parent, skip_text_size, parent);
    copy_cut(record->name, skip_text_size, name);
    if (skip_list) {
        record->next = std::move(skip_list->next);
        skip_list->next = std::move(record);
    } else {
        skip_list = std::move(record);
    }
}

// Record by record, so that a long list cannot exhaust the stack.
void release_skip_list()
{
    while (skip_list)
        skip_list = std::move(skip_list->next);
}

bool is_dot_or_dot_dot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// True when the directory holds anything besides "." and "..".
bool has_entries(int fd)
{
    UniqueDir dir(fdopendir(fd));
    if (!dir.dir) {
        ::close(fd);
        return true;
    }
    while (const dirent* entry = readdir(dir.dir))
        if (!is_dot_or_dot_dot(entry->d_name))
            return true;
    return false;
}

// Lists the directory `dir_fd` through the filter, in the listing order.
// Returns 0, -1 when it cannot be read, or -2 when a stop signal came.
int list_directory(int dir_fd, dev_t root_dev, std::vector<ListedEntry>& entries)
{
    entries.clear();
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    UniqueDir dir(fdopendir(fd));
    if (!dir.dir) {
        ::close(fd);
        return -1;
    }
    unsigned seen = 0;
    for (;;) {
        if (++seen % 1024 == 0 && stop_requested())
            return -2;
        errno = 0;
        const dirent* raw = readdir(dir.dir);
        if (!raw) {
            if (errno != 0)
                return -1;
            break;
        }
        ListedEntry entry;
        if (select_entry(dir_fd, raw->d_name, root_dev, entry))
            entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), by_mtime);
    return 0;
}

// Sets scan_path for the search from the monitored directory; a "./" path
// is made absolute from the saved working directory.
int start_scan_path(const char* saved_dir)
{
    const char* dir = settings.monitor_dir;
    if (dir[0] == '.' && dir[1] == '/') {
        std::string full = std::string(saved_dir) + (dir + 1);
        copy_cut_n(scan_path, sizeof scan_path, full.c_str(), longest_path);
        if (full.size() > longest_path) {
            printf("Directory string %s... is too long, not support currently\n", scan_path);
            return -1;
        }
    } else {
        copy_cut(scan_path, sizeof scan_path, dir);
    }
    scan_root_length = strlen(scan_path);
    return 0;
}

// Keeps the first `count` entries of the listing as the batch.
void take_candidates(CandidateList& list, std::vector<ListedEntry>& entries, size_t count)
{
    list.entries.clear();
    list.entries.reserve(count);
    for (size_t i = 0; i < count; ++i)
        list.entries.push_back(std::move(entries[i].name));
    list.entry_count = static_cast<int32_t>(count);
    list.cursor = 0;
}

// The search proper, from the monitored directory `root`.
int search_from(UniqueFd root, dev_t root_dev, CandidateList& list)
{
    std::vector<UniqueFd> parents; // one per level descended, for the way back up
    UniqueFd current = std::move(root);
    std::vector<ListedEntry> entries;
    for (;;) {
        if (stop_requested())
            return -1;
        int listed = list_directory(current.fd, root_dev, entries);
        if (listed == -2)
            return -1;
        if (listed < 0) {
            printf("Scan directory '%s' error\n", scan_path);
            return -1;
        }
        if (entries.empty() && parents.empty()) {
            printf("Directory is empty or there is no file to be deleted, the reserved space is too big!!!\n");
            return -1;
        }
        if (entries.empty()) {
            char* slash = strrchr(scan_path, '/');
            *slash = '\0';
            record_skip(scan_path, slash + 1);
            current = std::move(parents.back());
            parents.pop_back();
            continue;
        }

        auto first_dir = std::find_if(entries.begin(), entries.end(),
                                      [](const ListedEntry& entry) { return entry.is_dir; });
        if (first_dir != entries.begin()) {
            take_candidates(list, entries, static_cast<size_t>(first_dir - entries.begin()));
            return 0;
        }

        const std::string& name = entries.front().name;
        UniqueFd child(openat(current.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status;
        if (!child.valid() || fstat(child.fd, &status) != 0 || status.st_dev != root_dev) {
            printf("Warning: Fail to chdir to %s\n", name.c_str());
            return -1;
        }
        std::string extended = std::string(scan_path) + "/" + name;
        copy_cut(scan_path, sizeof scan_path, extended.c_str());
        if (extended.size() > longest_path) {
            printf("Directory string %s... is too long, not support currently\n", scan_path);
            return -1;
        }
        parents.push_back(std::move(current));
        current = std::move(child);
    }
}

} // namespace

bool by_mtime(const ListedEntry& a, const ListedEntry& b)
{
    if (a.mtime != b.mtime)
        return a.mtime < b.mtime;
    return a.name < b.name;
}

bool select_entry(int dir_fd, const char* name, dev_t root_dev, ListedEntry& entry)
{
    if (is_ignored(name))
        return false;
    struct stat status;
    if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    entry.name = name;
    entry.mtime = status.st_mtim.tv_sec;
    entry.is_dir = S_ISDIR(status.st_mode);
    if (!entry.is_dir)
        return true;
    if (is_dot_or_dot_dot(name) || is_skipped(scan_path, name))
        return false;
    // Nothing on another file system frees space on this one.
    if (status.st_dev != root_dev)
        return false;
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (has_entries(fd))
        return true;
    printf("Delete empty dir %s\n", name);
    (void)unlinkat(dir_fd, name, AT_REMOVEDIR);
    return false;
}

int collect_oldest(CandidateList& list)
{
    char saved_dir[256] = {};
    if (!getcwd(saved_dir, sizeof saved_dir))
        return -1;
    UniqueFd root(open(settings.monitor_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        printf("%s does not exist\n", settings.monitor_dir);
        return -1;
    }
    if (start_scan_path(saved_dir) != 0)
        return -1;
    list.entry_count = 0;
    list.cursor = 0;
    struct stat status;
    if (fstat(root.fd, &status) != 0) {
        printf("%s does not exist\n", settings.monitor_dir);
        return -1;
    }
    int result = search_from(std::move(root), status.st_dev, list);
    release_skip_list();
    return result;
}

void drop_candidates(CandidateList& list)
{
    std::vector<std::string>().swap(list.entries);
    list.cursor = 0;
    list.entry_count = 0;
}
