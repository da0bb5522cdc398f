// The measuring half of scripts/bench: builds the card layouts on tmpfs,
// waits until they have settled, and times `find -delete` and the daemon
// with the precision and checks a shell cannot give. Each subcommand prints
// its results as key=value lines on standard output; a failed check prints
// "bench_helper: ..." on standard error and ends with status 1.
//
//   bench_helper card LAYOUT COUNT MOUNTPOINT
//       mounts a tmpfs on MOUNTPOINT sized so that the reserve is met
//       exactly when the last deletable file is deleted, and builds the
//       layout on it; prints reserve_mb, deletable, markers, entries, size_kb.
//   bench_helper settle MOUNTPOINT...
//       waits until every directory below each MOUNTPOINT last changed at
//       least 3 seconds ago.
//   bench_helper find-delete MOUNTPOINT
//       times `find MOUNTPOINT -mindepth 1 -delete`; prints ms.
//   bench_helper daemon OPTIONS -- COMMAND...
//       runs COMMAND (the daemon, or a tracer in front of it), times it from
//       the start of the process to its last expected deletion, reads the
//       daemon's VmHWM, stops it with SIGTERM and checks what it deleted.
//       Options: --card DIR, --reserve MB, --deletable FILES (the deletion
//       lines to wait for), --markers N (ignored files called "marker" that
//       must stay), --deadline SECONDS, --log FILE (the daemon's output),
//       --traced (COMMAND is a tracer: the daemon is its child), --dents
//       (COMMAND writes decoded strace output to fd 3: count the entries
//       getdents64 returned and the status reads).
//   bench_helper idle --card DIR --passes N -- COMMAND...
//       runs COMMAND, a tracer writing the daemon's decoded calls to fd 3,
//       and counts the calls of N idle passes.
//   bench_helper time -- COMMAND...
//       runs COMMAND, passes on its output and prints how long it took (ms).
//   bench_helper count DIR NAME
//       counts the files and directories below DIR, and the files called NAME.
//
// Mounting is refused in the mount namespace the caller started in.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

constexpr long page_size = 4096;
constexpr long pages_per_mb = 1048576 / page_size;
constexpr time_t epoch = 1600000000; // 2020-09-13 12:26:40 UTC: the oldest recording
constexpr const char* deletion_prefix = "Free space is smaller than ";
constexpr const char* deletion_infix = " MB, delete file ";

[[noreturn]] void fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("bench_helper: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    exit(1);
}

double now_monotonic()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double now_realtime()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void sleep_seconds(double seconds)
{
    if (seconds <= 0)
        return;
    timespec length;
    length.tv_sec = static_cast<time_t>(seconds);
    length.tv_nsec = static_cast<long>((seconds - static_cast<double>(length.tv_sec)) * 1e9);
    while (nanosleep(&length, &length) != 0 && errno == EINTR) {
    }
}

// The caller names the mount namespace it started in (ROOMWARDEN_BENCH_HOST_NS,
// the inode number of /proc/self/ns/mnt there); mounting is refused in it.
void refuse_host_namespace()
{
    const char* host = getenv("ROOMWARDEN_BENCH_HOST_NS");
    struct stat self;
    if (!host || !*host)
        fail("ROOMWARDEN_BENCH_HOST_NS is not set: the host's mount namespace is unknown");
    if (stat("/proc/self/ns/mnt", &self) != 0)
        fail("stat /proc/self/ns/mnt: %s", strerror(errno));
    if (std::to_string(self.st_ino) == host)
        fail("refusing to mount in the host's mount namespace (run under unshare -m --propagation private)");
}

// ---------------------------------------------------------------------------
// Layouts. Files are listed in the order they are written, oldest first; a
// directory's time is that of the newest entry in it, as a recorder leaves it.

struct FileSpec {
    std::string path; // relative to the card
    time_t mtime;
    bool marker;
};

struct Layout {
    std::vector<FileSpec> files;
    std::vector<std::string> dirs; // in creation order, parents first
    long deletable = 0;
    long markers = 0;
};

std::string format(const char* pattern, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, pattern);
    vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return buffer;
}

void add_file(Layout& layout, std::string path, time_t mtime, bool marker = false)
{
    layout.files.push_back({std::move(path), mtime, marker});
    if (marker)
        ++layout.markers;
    else
        ++layout.deletable;
}

// The name of the ignored file in every hour directory of the "hours" layout.
constexpr const char* marker_name = "marker";

Layout plan_layout(const std::string& kind, long count)
{
    Layout layout;
    if (count <= 0)
        fail("layout %s: the count must be positive", kind.c_str());
    if (kind == "flat") {
        // Recordings one minute apart, all in the monitored directory.
        for (long i = 0; i < count; ++i)
            add_file(layout, format("clip%07ld.mp4", i), epoch + i * 60);
    } else if (kind == "grouped") {
        // The same, 600 to a directory.
        for (long i = 0; i < count; ++i) {
            if (i % 600 == 0)
                layout.dirs.push_back(format("dir%04ld", i / 600));
            add_file(layout, format("dir%04ld/clip%07ld.mp4", i / 600, i), epoch + i * 60);
        }
    } else if (kind == "camera") {
        // COUNT day directories of 24 hour directories of 14 four-minute segments.
        for (long day = 0; day < count; ++day) {
            time_t day_start = epoch - epoch % 86400 + day * 86400;
            tm date;
            gmtime_r(&day_start, &date);
            std::string day_dir = format("%04d%02d%02d", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
            layout.dirs.push_back(day_dir);
            for (int hour = 0; hour < 24; ++hour) {
                std::string hour_dir = day_dir + format("/%02d", hour);
                layout.dirs.push_back(hour_dir);
                for (int segment = 0; segment < 14; ++segment)
                    add_file(layout, hour_dir + format("/%02d%02d00.mp4", hour, segment * 4),
                             day_start + hour * 3600 + segment * 240);
            }
        }
    } else if (kind == "events" || kind == "busy") {
        // An event every ten minutes, each a directory with one clip (for
        // "busy", the bench touches the monitored directory just before the
        // daemon starts).
        for (long i = 0; i < count; ++i) {
            std::string dir = format("event%06ld", i);
            layout.dirs.push_back(dir);
            add_file(layout, dir + "/clip.mp4", epoch + i * 600);
        }
    } else if (kind == "hours") {
        // Hour directories of 10 clips, 5 minutes apart, and a marker written
        // first that the daemon is told to ignore.
        for (long i = 0; i < count; ++i) {
            std::string dir = format("hour%06ld", i);
            time_t hour_start = epoch + i * 3600;
            layout.dirs.push_back(dir);
            add_file(layout, dir + "/" + marker_name, hour_start, true);
            for (int clip = 0; clip < 10; ++clip)
                add_file(layout, dir + format("/clip%02d.mp4", clip), hour_start + 60 + clip * 300);
        }
    } else if (kind == "alternating") {
        // COUNT files and COUNT one-file directories, five minutes apart,
        // alternating: a file, then a directory, then a file...
        for (long i = 0; i < 2 * count; ++i) {
            if (i % 2 == 0) {
                add_file(layout, format("file%06ld.mp4", i / 2), epoch + i * 300);
            } else {
                std::string dir = format("dir%06ld", i / 2);
                layout.dirs.push_back(dir);
                add_file(layout, dir + "/clip.mp4", epoch + i * 300);
            }
        }
    } else {
        fail("unknown layout %s (flat, grouped, camera, events, busy, hours, alternating)", kind.c_str());
    }
    return layout;
}

void set_times(const std::string& path, time_t mtime)
{
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        fail("set the times of %s: %s", path.c_str(), strerror(errno));
}

std::string parent_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Writes the layout below `root`: directories, then the files oldest first,
// each a page of data with its time set at once, and last the directories'
// times (setting a file's time does not touch its directory's).
void build_layout(const std::string& root, const Layout& layout)
{
    for (const std::string& dir : layout.dirs)
        if (mkdir((root + "/" + dir).c_str(), 0755) != 0)
            fail("mkdir %s/%s: %s", root.c_str(), dir.c_str(), strerror(errno));

    char data[page_size];
    for (long i = 0; i < page_size; ++i)
        data[i] = static_cast<char>('a' + i % 26);
    std::map<std::string, time_t> newest; // directory (relative) -> newest entry
    for (const FileSpec& file : layout.files) {
        std::string path = root + "/" + file.path;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            fail("create %s: %s", path.c_str(), strerror(errno));
        // Each page different, as recordings are.
        snprintf(data, 32, "%-31s", file.path.c_str());
        if (write(fd, data, sizeof data) != static_cast<ssize_t>(sizeof data))
            fail("write %s: %s", path.c_str(), strerror(errno));
        if (close(fd) != 0)
            fail("close %s: %s", path.c_str(), strerror(errno));
        set_times(path, file.mtime);
        for (std::string dir = parent_of(file.path);; dir = parent_of(dir)) {
            time_t& time = newest[dir];
            time = std::max(time, file.mtime);
            if (dir.empty())
                break;
        }
    }
    for (auto it = newest.rbegin(); it != newest.rend(); ++it)
        set_times(it->first.empty() ? root : root + "/" + it->first, it->second);
}

// Files and directories below `root`, counted without following links.
struct TreeCount {
    long dirs = 0;
    long files = 0;
    long named = 0; // regular files called `name`
    double newest_ctime = 0;
};

void count_tree(const std::string& dir, const char* name, TreeCount& count)
{
    DIR* stream = opendir(dir.c_str());
    if (!stream)
        fail("open %s: %s", dir.c_str(), strerror(errno));
    struct stat status;
    if (fstat(dirfd(stream), &status) != 0)
        fail("stat %s: %s", dir.c_str(), strerror(errno));
    count.newest_ctime = std::max(count.newest_ctime, static_cast<double>(status.st_ctim.tv_sec) +
                                                          static_cast<double>(status.st_ctim.tv_nsec) / 1e9);
    std::vector<std::string> subdirs;
    while (const dirent* entry = readdir(stream)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            if (fstatat(dirfd(stream), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                fail("stat %s/%s: %s", dir.c_str(), entry->d_name, strerror(errno));
            is_dir = S_ISDIR(status.st_mode);
        }
        if (is_dir) {
            ++count.dirs;
            subdirs.push_back(dir + "/" + entry->d_name);
        } else {
            ++count.files;
            if (name && strcmp(entry->d_name, name) == 0)
                ++count.named;
        }
    }
    closedir(stream);
    for (const std::string& subdir : subdirs)
        count_tree(subdir, name, count);
}

struct Usage {
    long total_pages;
    long free_pages; // f_bavail
};

Usage usage_of(const std::string& path)
{
    struct statfs info;
    if (statfs(path.c_str(), &info) != 0)
        fail("statfs %s: %s", path.c_str(), strerror(errno));
    if (info.f_bsize != page_size)
        fail("%s: block size %ld, expected %ld", path.c_str(), static_cast<long>(info.f_bsize), page_size);
    return {static_cast<long>(info.f_blocks), static_cast<long>(info.f_bavail)};
}

int command_card(int argc, char** argv)
{
    if (argc != 3)
        fail("usage: card LAYOUT COUNT MOUNTPOINT");
    refuse_host_namespace();
    std::string kind = argv[0];
    char* end;
    long count = strtol(argv[1], &end, 10);
    if (*end != '\0')
        fail("count %s is not a number", argv[1]);
    std::string root = argv[2];
    Layout layout = plan_layout(kind, count);

    // tmpfs charges data pages only. With exactly `reserve` MB for the
    // deletable files (and a page more for each marker), the free space
    // reaches the reserve when, and only when, the last deletable file goes.
    long reserve = (layout.deletable + pages_per_mb - 1) / pages_per_mb;
    long size_pages = reserve * pages_per_mb + layout.markers;
    long inodes = static_cast<long>(layout.files.size() + layout.dirs.size()) + 64;
    std::string options = format("size=%ldk,nr_inodes=%ld,mode=0755,huge=never", size_pages * (page_size / 1024), inodes);
    if (mount("bench-card", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        fail("mount tmpfs (%s) on %s: %s", options.c_str(), root.c_str(), strerror(errno));
    build_layout(root, layout);

    Usage usage = usage_of(root);
    long used = usage.total_pages - usage.free_pages;
    if (usage.total_pages != size_pages || used != layout.deletable + layout.markers)
        fail("%s: %ld pages of %ld in use, expected %ld of %ld: the card's accounting is not what the sizing assumes",
             root.c_str(), used, usage.total_pages, layout.deletable + layout.markers, size_pages);
    if (usage.free_pages / pages_per_mb >= reserve)
        fail("%s: the card is not short of its reserve", root.c_str());

    printf("reserve_mb=%ld\ndeletable=%ld\nmarkers=%ld\nentries=%zu\nsize_kb=%ld\n", reserve, layout.deletable,
           layout.markers, layout.files.size() + layout.dirs.size(), size_pages * (page_size / 1024));
    return 0;
}

int command_settle(int argc, char** argv)
{
    if (argc < 1)
        fail("usage: settle MOUNTPOINT...");
    // A daemon may trust what it has read of a directory only when that
    // directory did not change within the last two seconds; cards in real
    // life hold old data, so every directory must be older than that.
    constexpr double settled_age = 3.0;
    double deadline = now_monotonic() + 60;
    for (;;) {
        double newest = 0;
        for (int i = 0; i < argc; ++i) {
            TreeCount count;
            count_tree(argv[i], nullptr, count);
            newest = std::max(newest, count.newest_ctime);
        }
        double age = now_realtime() - newest;
        if (age >= settled_age)
            return 0;
        if (now_monotonic() > deadline)
            fail("the directories did not settle within 60 s (newest change %.3f s ago)", age);
        sleep_seconds(settled_age - age + 0.01);
    }
}

// ---------------------------------------------------------------------------
// Processes.

struct Child {
    pid_t pid = -1;
    int output = -1; // standard output and error
    int calls = -1;  // what the child writes to its fd 3, when asked for
};

Child spawn(char** command, bool with_fd3)
{
    int out[2], trace[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || (with_fd3 && pipe2(trace, O_CLOEXEC) != 0))
        fail("pipe: %s", strerror(errno));
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        fail("fork: %s", strerror(errno));
    if (pid == 0) {
        // Nothing of a benchmark may outlive it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0 ||
            (with_fd3 && dup2(trace[1], 3) < 0))
            _exit(127);
        execvp(command[0], command);
        dprintf(2, "bench_helper: exec %s: %s\n", command[0], strerror(errno));
        _exit(127);
    }
    close(out[1]);
    if (with_fd3)
        close(trace[1]);
    return {pid, out[0], with_fd3 ? trace[0] : -1};
}

// The daemon: the child itself, or, when a tracer runs it (`traced`), the
// tracer's one child; -1 when there is none.
pid_t daemon_of(pid_t child, bool traced)
{
    if (!traced)
        return child;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", child, child);
    FILE* file = fopen(path, "r");
    if (!file)
        return -1;
    int pid = -1;
    if (fscanf(file, "%d", &pid) != 1)
        pid = -1;
    fclose(file);
    return pid;
}

long status_kb(pid_t pid, const char* field)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* file = fopen(path, "r");
    if (!file)
        fail("open %s: %s", path, strerror(errno));
    char line[256];
    long value = -1;
    size_t length = strlen(field);
    while (fgets(line, sizeof line, file))
        if (strncmp(line, field, length) == 0 && line[length] == ':')
            value = strtol(line + length + 1, nullptr, 10);
    fclose(file);
    if (value < 0)
        fail("no %s in %s", field, path);
    return value;
}

// Splits what a pipe delivers into lines.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }

    // Reads what is there; calls `line` for each complete line. At the end
    // of the stream, hands over a last unfinished line and closes.
    template <typename F>
    void read_some(F&& line)
    {
        char buffer[65536];
        ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                return;
            fail("read: %s", strerror(errno));
        }
        if (got == 0) {
            if (!pending_.empty())
                line(pending_);
            pending_.clear();
            close(fd_);
            fd_ = -1;
            return;
        }
        size_t start = 0;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n')
                continue;
            if (pending_.empty()) {
                line(std::string(buffer + start, buffer + i));
            } else {
                pending_.append(buffer + start, buffer + i);
                line(pending_);
                pending_.clear();
            }
            start = static_cast<size_t>(i) + 1;
        }
        pending_.append(buffer + start, buffer + got);
    }

private:
    int fd_;
    std::string pending_;
};

// Waits for input on the open readers until `deadline` (monotonic); returns
// false on time-out.
bool wait_input(std::vector<LineReader*> readers, double deadline, std::vector<bool>& ready)
{
    std::vector<pollfd> fds;
    for (LineReader* reader : readers)
        fds.push_back({reader->open() ? reader->fd() : -1, POLLIN, 0});
    double left = deadline - now_monotonic();
    if (left <= 0)
        return false;
    int timeout = static_cast<int>(std::min(left * 1000 + 1, 60000.0));
    int got = poll(fds.data(), fds.size(), timeout);
    if (got < 0 && errno != EINTR)
        fail("poll: %s", strerror(errno));
    ready.assign(readers.size(), false);
    for (size_t i = 0; i < fds.size(); ++i)
        ready[i] = fds[i].revents != 0;
    return true;
}

struct Options {
    std::string card;
    bool traced = false;
    std::string log;
    long reserve = -1;
    long deletable = -1;
    long markers = 0;
    long passes = 5;
    double deadline = 1800;
    bool dents = false;
    char** command = nullptr;
};

Options parse_options(int argc, char** argv)
{
    Options options;
    int i = 0;
    auto value = [&](const char* name) -> const char* {
        if (i + 1 >= argc)
            fail("%s needs a value", name);
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--") {
            options.command = argv + i + 1;
            break;
        }
        if (option == "--card")
            options.card = value("--card");
        else if (option == "--traced")
            options.traced = true;
        else if (option == "--log")
            options.log = value("--log");
        else if (option == "--reserve")
            options.reserve = strtol(value("--reserve"), nullptr, 10);
        else if (option == "--deletable")
            options.deletable = strtol(value("--deletable"), nullptr, 10);
        else if (option == "--markers")
            options.markers = strtol(value("--markers"), nullptr, 10);
        else if (option == "--passes")
            options.passes = strtol(value("--passes"), nullptr, 10);
        else if (option == "--deadline")
            options.deadline = strtod(value("--deadline"), nullptr);
        else if (option == "--dents")
            options.dents = true;
        else
            fail("unknown option %s", option.c_str());
    }
    if (!options.command || !options.command[0])
        fail("no command after --");
    return options;
}

// The last lines a child printed, for the message when a check fails.
class Tail {
public:
    void add(const std::string& line)
    {
        lines_.push_back(line);
        if (lines_.size() > 30)
            lines_.pop_front();
    }
    std::string text() const
    {
        std::string all;
        for (const std::string& line : lines_)
            all += "  | " + line + "\n";
        return all;
    }

private:
    std::deque<std::string> lines_;
};

int wait_exit(pid_t pid, double deadline, const std::string& what)
{
    for (;;) {
        int status;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            fail("%s ended by signal %d", what.c_str(), WTERMSIG(status));
        }
        if (done < 0 && errno != EINTR)
            fail("waitpid: %s", strerror(errno));
        if (now_monotonic() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            fail("%s did not end in time", what.c_str());
        }
        sleep_seconds(0.005);
    }
}

// Counts, in decoded strace output (-e abbrev=none), the entries that
// getdents64 calls returned, leaving out "." and "..", and the status reads.
struct DentCounter {
    long listed = 0;
    long calls = 0;
    long status_reads = 0;
    void line(const std::string& text)
    {
        size_t at = text.find_first_not_of("0123456789");
        at = text.find_first_not_of(' ', at);
        if (at == std::string::npos)
            return;
        size_t paren = text.find('(', at);
        if (paren == std::string::npos)
            return;
        std::string name = text.substr(at, paren - at);
        static const std::set<std::string> status_calls = {"newfstatat", "statx", "fstat", "lstat", "stat"};
        if (status_calls.count(name)) {
            ++status_reads;
            return;
        }
        if (name != "getdents64")
            return;
        ++calls;
        static const std::string key = "d_name=\"";
        for (at = text.find(key, paren); at != std::string::npos; at = text.find(key, at)) {
            at += key.size();
            size_t end = at;
            while (end < text.size() && text[end] != '"')
                end += text[end] == '\\' ? 2 : 1;
            std::string entry = text.substr(at, end - at);
            if (entry != "." && entry != "..")
                ++listed;
            at = end;
        }
    }
};

int command_daemon(int argc, char** argv)
{
    Options options = parse_options(argc, argv);
    if (options.card.empty() || options.reserve < 0 || options.deletable < 1)
        fail("daemon needs --card, --reserve and --deletable");
    FILE* log = nullptr;
    if (!options.log.empty() && !(log = fopen(options.log.c_str(), "w")))
        fail("open %s: %s", options.log.c_str(), strerror(errno));

    double start = now_monotonic();
    Child child = spawn(options.command, options.dents);
    double deadline = start + options.deadline;
    LineReader output(child.output), calls(child.calls);
    DentCounter dents;
    Tail tail;
    std::unordered_set<std::string> deleted;
    long deletions = 0;
    bool stopped_cleanly = false, failed_line = false;
    double first = -1, reached = -1;
    std::string bad_line;

    auto on_output = [&](const std::string& line) {
        if (log)
            fprintf(log, "%s\n", line.c_str());
        tail.add(line);
        if (line.rfind(deletion_prefix, 0) == 0) {
            size_t at = line.find(deletion_infix);
            if (at == std::string::npos)
                return;
            std::string path = line.substr(at + strlen(deletion_infix));
            ++deletions;
            if (first < 0)
                first = now_monotonic();
            if (deletions == options.deletable)
                reached = now_monotonic();
            size_t slash = path.rfind('/');
            std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
            if (options.markers > 0 && base == marker_name) {
                failed_line = true;
                bad_line = "deleted an ignored file: " + line;
            } else if (!deleted.insert(path).second) {
                failed_line = true;
                bad_line = "deleted twice: " + line;
            }
        } else if (line.rfind("Fail to delete file ", 0) == 0 || line.rfind("Skip file ", 0) == 0) {
            failed_line = true;
            bad_line = line;
        } else if (line == "got SIG 15, exiting...") {
            stopped_cleanly = true;
        }
    };
    auto on_call = [&](const std::string& line) { dents.line(line); };

    auto abandon = [&](const std::string& why) {
        kill(child.pid, SIGKILL);
        if (pid_t daemon = daemon_of(child.pid, options.traced); daemon > 0)
            kill(daemon, SIGKILL);
        fail("%s after %ld of %ld deletions; the daemon's last lines:\n%s", why.c_str(), deletions,
             options.deletable, tail.text().c_str());
    };

    // Until the last expected deletion.
    std::vector<bool> ready;
    while (reached < 0) {
        if (!output.open())
            abandon("the daemon's output ended");
        if (!wait_input({&output, &calls}, deadline, ready))
            abandon(format("no reserve within %.0f s", options.deadline));
        if (ready[0])
            output.read_some(on_output);
        if (ready[1])
            calls.read_some(on_call);
        if (failed_line)
            abandon(bad_line);
    }

    pid_t daemon = daemon_of(child.pid, options.traced);
    if (daemon < 0)
        abandon("the tracer runs no daemon");
    long hwm = status_kb(daemon, "VmHWM");
    Usage usage = usage_of(options.card);
    if (usage.free_pages / pages_per_mb < options.reserve)
        abandon(format("%ld deletions printed but only %ld pages free", deletions, usage.free_pages));

    if (kill(daemon, SIGTERM) != 0)
        fail("kill %d: %s", daemon, strerror(errno));
    double stop_deadline = now_monotonic() + 60;
    while (output.open() || calls.open()) {
        if (!wait_input({&output, &calls}, stop_deadline, ready))
            abandon("the daemon did not end within 60 s of SIGTERM");
        if (ready[0])
            output.read_some(on_output);
        if (ready[1])
            calls.read_some(on_call);
    }
    int status = wait_exit(child.pid, stop_deadline, "the daemon");
    if (log)
        fclose(log);
    if (status != 0)
        fail("the daemon ended with status %d on SIGTERM; its last lines:\n%s", status, tail.text().c_str());
    if (!stopped_cleanly)
        fail("the daemon did not report SIGTERM; its last lines:\n%s", tail.text().c_str());
    if (failed_line)
        fail("%s", bad_line.c_str());
    if (deletions != options.deletable)
        fail("%ld deletions printed, expected %ld", deletions, options.deletable);

    TreeCount left;
    count_tree(options.card, options.markers > 0 ? marker_name : nullptr, left);
    if (left.files != left.named || left.named != options.markers)
        fail("left on the card: %ld files, %ld of them ignored markers; expected only the %ld markers", left.files,
             left.named, options.markers);

    printf("ms=%.3f\nfirst_ms=%.3f\nvmhwm_kb=%ld\ndeleted=%ld\n", (reached - start) * 1000, (first - start) * 1000,
           hwm, deletions);
    if (options.dents)
        printf("listed=%ld\ngetdents_calls=%ld\nstatus_reads=%ld\n", dents.listed, dents.calls, dents.status_reads);
    return 0;
}

int command_idle(int argc, char** argv)
{
    Options options = parse_options(argc, argv);
    if (options.passes < 1)
        fail("idle needs --passes of at least 1");
    double start = now_monotonic();
    Child child = spawn(options.command, true);
    double deadline = start + 3.0 * static_cast<double>(options.passes) + 30;
    LineReader output(child.output), calls(child.calls);
    Tail tail;
    long statfs_seen = 0, counted = 0;
    std::vector<std::string> one_pass;
    bool stopped_cleanly = false;
    auto on_output = [&](const std::string& line) {
        tail.add(line);
        if (line == "got SIG 15, exiting...")
            stopped_cleanly = true;
        if (line.rfind(deletion_prefix, 0) == 0)
            fail("the idle daemon deleted: %s", line.c_str());
    };
    // Lines of `strace -f`: "PID  name(arguments) = result". Each pass
    // measures the card once; the calls from the first measurement up to the
    // one after PASSES passes are counted. (The start-up's statfs is of the
    // configuration file.)
    if (options.card.empty())
        fail("idle needs --card");
    const std::string measure = "statfs(\"" + options.card + "\",";
    auto on_call = [&](const std::string& line) {
        size_t at = line.find_first_not_of("0123456789");
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos || line.compare(at, 3, "+++") == 0 || line.compare(at, 3, "---") == 0 ||
            line.compare(at, 4, "<...") == 0)
            return;
        size_t paren = line.find('(', at);
        if (paren == std::string::npos)
            return;
        std::string name = line.substr(at, paren - at);
        if (line.compare(at, measure.size(), measure) == 0)
            ++statfs_seen;
        if (statfs_seen >= 1 && statfs_seen <= options.passes) {
            ++counted;
            if (statfs_seen == 1)
                one_pass.push_back(name);
        }
    };
    std::vector<bool> ready;
    while (statfs_seen <= options.passes) {
        if (!output.open() || !calls.open() || !wait_input({&output, &calls}, deadline, ready)) {
            kill(child.pid, SIGKILL);
            fail("no %ld idle passes; the daemon's last lines:\n%s", options.passes, tail.text().c_str());
        }
        if (ready[0])
            output.read_some(on_output);
        if (ready[1])
            calls.read_some(on_call);
    }
    pid_t daemon = daemon_of(child.pid, true);
    if (daemon < 0 || kill(daemon, SIGTERM) != 0)
        fail("cannot stop the idle daemon");
    double stop_deadline = now_monotonic() + 60;
    while (output.open() || calls.open()) {
        if (!wait_input({&output, &calls}, stop_deadline, ready))
            fail("the idle daemon did not end within 60 s of SIGTERM");
        if (ready[0])
            output.read_some(on_output);
        if (ready[1])
            calls.read_some([](const std::string&) {});
    }
    int status = wait_exit(child.pid, stop_deadline, "the idle daemon");
    if (status != 0 || !stopped_cleanly)
        fail("the idle daemon ended with status %d%s", status, stopped_cleanly ? "" : " without reporting SIGTERM");
    std::string names;
    for (const std::string& name : one_pass)
        names += (names.empty() ? "" : " ") + name;
    printf("passes=%ld\ncalls=%ld\none_pass=%s\n", options.passes, counted, names.c_str());
    return 0;
}

int command_find_delete(int argc, char** argv)
{
    if (argc != 1)
        fail("usage: find-delete MOUNTPOINT");
    std::string root = argv[0];
    char find[] = "find", mindepth[] = "-mindepth", one[] = "1", del[] = "-delete";
    char* command[] = {find, argv[0], mindepth, one, del, nullptr};
    double start = now_monotonic();
    Child child = spawn(command, false);
    LineReader output(child.output);
    Tail tail;
    while (output.open())
        output.read_some([&](const std::string& line) { tail.add(line); });
    int status = wait_exit(child.pid, now_monotonic() + 3600, "find");
    double end = now_monotonic();
    if (status != 0)
        fail("find -delete ended with status %d:\n%s", status, tail.text().c_str());
    TreeCount left;
    count_tree(root, nullptr, left);
    if (left.files + left.dirs != 0)
        fail("find -delete left %ld files and %ld directories", left.files, left.dirs);
    printf("ms=%.3f\n", (end - start) * 1000);
    return 0;
}

// Runs COMMAND, passes on what it prints and adds the time it took.
int command_time(int argc, char** argv)
{
    if (argc < 2 || strcmp(argv[0], "--") != 0)
        fail("usage: time -- COMMAND...");
    double start = now_monotonic();
    Child child = spawn(argv + 1, false);
    LineReader output(child.output);
    while (output.open())
        output.read_some([](const std::string& line) { printf("%s\n", line.c_str()); });
    int status = wait_exit(child.pid, now_monotonic() + 3600, argv[1]);
    double end = now_monotonic();
    if (status != 0)
        fail("%s ended with status %d", argv[1], status);
    printf("ms=%.3f\n", (end - start) * 1000);
    return 0;
}

// Files left below a card, and how many of them are called NAME.
int command_count(int argc, char** argv)
{
    if (argc != 2)
        fail("usage: count DIR NAME");
    TreeCount count;
    count_tree(argv[0], argv[1], count);
    printf("files=%ld\nnamed=%ld\ndirs=%ld\n", count.files, count.named, count.dirs);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        fail("usage: bench_helper card|settle|find-delete|daemon|idle|time|count ...");
    std::string command = argv[1];
    if (command == "card")
        return command_card(argc - 2, argv + 2);
    if (command == "settle")
        return command_settle(argc - 2, argv + 2);
    if (command == "find-delete")
        return command_find_delete(argc - 2, argv + 2);
    if (command == "daemon")
        return command_daemon(argc - 2, argv + 2);
    if (command == "idle")
        return command_idle(argc - 2, argv + 2);
    if (command == "time")
        return command_time(argc - 2, argv + 2);
    if (command == "count")
        return command_count(argc - 2, argv + 2);
    fail("unknown command %s", command.c_str());
}
