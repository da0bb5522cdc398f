#include "settings/config_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "settings/ignore_list.h"
#include "settings/settings.h"
#include "support/notify.h"
#include "support/output.h"
#include "support/stop_signal.h"
#include "support/text.h"
#include "support/unique_fd.h"

namespace {

constexpr const char* default_card_dir = "/storage/sda1/";

// fgets reads at most this many bytes minus one: lines are taken in pieces
// of at most 510 bytes.
constexpr int piece_size = 511;

bool is_space(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

char* trim(char* line)
{
    size_t length = strlen(line);
    while (length > 0 && is_space(line[length - 1]))
        line[--length] = '\0';
    while (is_space(*line))
        ++line;
    return line;
}

// True when `line` starts with `key` (colon included, any case); `value`
// then points past the key and the whitespace after it.
bool take_key(const char* line, const char* key, const char** value)
{
    size_t length = strlen(key);
    if (strncasecmp(line, key, length) != 0)
        return false;
    const char* rest = line + length;
    while (is_space(*rest))
        ++rest;
    *value = rest;
    return true;
}

void apply_line(const char* line)
{
    const char* value;
    if (take_key(line, "monitor:", &value))
        copy_cut(settings.monitor_dir, sizeof settings.monitor_dir, value);
    else if (take_key(line, "reserve:", &value))
        settings.reserve_mb = low_32_bits_of(value);
    else if (take_key(line, "ignore:", &value))
        (void)add_ignore_iterm(value);
}

int write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t written = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return -1;
        done += static_cast<size_t>(written);
    }
    return 0;
}

std::string directory_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file that writing to `path` would change: `path` itself, or the file
// its chain of symbolic links ends at (which need not exist yet).
int link_target(const char* path, std::string& target)
{
    target = path;
    for (int hops = 0; hops < 40; ++hops) {
        char link[PATH_MAX];
        ssize_t length = readlink(target.c_str(), link, sizeof link - 1);
        if (length < 0)
            return errno == EINVAL || errno == ENOENT ? 0 : -1;
        link[length] = '\0';
        if (link[0] == '/')
            target = link;
        else
            target = directory_of(target) + "/" + link;
    }
    return -1;
}

enum class Replaced { done, failed, needs_in_place };

// The hidden temporary beside `base` starts with this: "." and the name, cut
// so that the temporary's whole name (six random characters and ".new"
// follow) stays within the 255 bytes a name may have.
std::string temporary_prefix(const std::string& base)
{
    std::string prefix = ".";
    prefix.append(base, 0, 243);
    prefix += '.';
    return prefix;
}

bool is_temporary_of(const char* name, const std::string& prefix)
{
    size_t length = strlen(name);
    if (length != prefix.size() + 10 || strncmp(name, prefix.c_str(), prefix.size()) != 0
        || strcmp(name + prefix.size() + 6, ".new") != 0)
        return false;
    for (size_t i = prefix.size(); i < prefix.size() + 6; ++i)
        if (!isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// Removes the temporaries an interrupted write of ours left in `directory`
// (also the fixed name earlier versions used), so that power cuts during
// writes cannot fill it. Only regular files of our own user go: a sticky
// directory such as /tmp may hold anyone's files.
void remove_leftovers(const std::string& directory, const std::string& base)
{
    UniqueFd dir_fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid())
        return;
    DIR* stream = fdopendir(dir_fd.fd);
    if (!stream)
        return;
    dir_fd.fd = -1; // the stream owns it now
    std::string prefix = temporary_prefix(base);
    std::string fixed = "." + base + ".new";
    std::vector<std::string> leftovers;
    while (const dirent* entry = readdir(stream))
        if (is_temporary_of(entry->d_name, prefix) || fixed == entry->d_name)
            leftovers.emplace_back(entry->d_name);
    for (const std::string& name : leftovers) {
        struct stat status;
        if (fstatat(dirfd(stream), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)
            && status.st_uid == geteuid())
            (void)unlinkat(dirfd(stream), name.c_str(), 0);
    }
    closedir(stream);
}

mode_t creation_mode()
{
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Writes `text` to a new file beside `target` and renames it over `target`,
// so that readers see the old file or the new one and never a part.
Replaced replace_by_rename(const std::string& target, const std::string& text, const struct stat* old)
{
    std::string directory = directory_of(target);
    size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    remove_leftovers(directory, base);

    // A unique name, created exclusively: nobody else's file of a fixed name
    // can stand in the way, nor be written through.
    std::string temporary = directory + "/" + temporary_prefix(base) + "XXXXXX.new";
    UniqueFd file(mkostemps(temporary.data(), 4, O_CLOEXEC));
    if (!file.valid())
        return errno == EACCES || errno == EPERM || errno == EROFS ? Replaced::needs_in_place : Replaced::failed;

    bool written = true;
    if (old) {
        // A new file that cannot take the old one's owner (no CAP_CHOWN)
        // would give the configuration away: rewrite it in place instead,
        // which keeps owner and mode.
        if ((old->st_uid != geteuid() || old->st_gid != getegid())
            && fchown(file.fd, old->st_uid, old->st_gid) != 0) {
            (void)unlink(temporary.c_str());
            return Replaced::needs_in_place;
        }
        written = fchmod(file.fd, old->st_mode & 07777) == 0;
    } else {
        written = fchmod(file.fd, creation_mode()) == 0;
    }
    written = written && write_all(file.fd, text) == 0 && fsync(file.fd) == 0;
    if (file.reset() != 0)
        written = false;
    if (!written) {
        (void)unlink(temporary.c_str());
        return Replaced::failed;
    }
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        int error = errno;
        (void)unlink(temporary.c_str());
        // A file bind-mounted into place cannot be renamed over.
        return error == EBUSY || error == EXDEV ? Replaced::needs_in_place : Replaced::failed;
    }
    UniqueFd parent(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.valid())
        (void)fsync(parent.fd);
    return Replaced::done;
}

// For a file that may be written while its directory may not, or that other
// names link to: rewrite it in place, and put the old content back when that
// fails part way. Only the part the new text covers is kept for that (the
// old file may be of any size), and the rest is cut off only once the new
// text is written and on the medium.
int rewrite_in_place(const std::string& target, const std::string& text)
{
    UniqueFd file(open(target.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (!file.valid() || fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    std::string old(std::min(text.size(), static_cast<size_t>(status.st_size)), '\0');
    size_t got = 0;
    while (got < old.size()) {
        ssize_t part = pread(file.fd, old.data() + got, old.size() - got, static_cast<off_t>(got));
        if (part < 0 && errno == EINTR)
            continue;
        if (part < 0)
            return -1;
        if (part == 0)
            break;
        got += static_cast<size_t>(part);
    }
    old.resize(got);
    if (write_all(file.fd, text) != 0 || fsync(file.fd) != 0
        || ftruncate(file.fd, static_cast<off_t>(text.size())) != 0) {
        (void)write_all(file.fd, old);
        if (text.size() > static_cast<size_t>(status.st_size) && ftruncate(file.fd, status.st_size) != 0)
            return -1;
        (void)fsync(file.fd);
        return -1;
    }
    if (fsync(file.fd) != 0)
        return -1;
    return file.reset() == 0 ? 0 : -1;
}

// Opens the configuration for reading; only a regular file will do.
FILE* open_config()
{
    // Not blocking: a FIFO put at the path must not hold the daemon in open().
    UniqueFd fd(open(settings.config_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (!fd.valid() || fstat(fd.fd, &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    FILE* file = fdopen(fd.fd, "r");
    if (file)
        fd.fd = -1;
    return file;
}

void say_unusable_file()
{
    say("fopen %s file fail\n", Printable(settings.config_path).c_str());
}

} // namespace

int load_config()
{
    settings.monitor_dir[0] = '\0';
    if (access(settings.config_path, R_OK) != 0)
        return -2;
    FILE* file = open_config();
    if (!file) {
        say_unusable_file();
        return -1;
    }
    char piece[piece_size + 1];
    // Reads of a regular file are not interrupted by a signal: a file of any
    // size (a sparse one of a terabyte costs nothing to make) must not hold
    // off a stop, so one is looked for at every piece.
    bool stopped = false;
    while (!(stopped = stop_signal_number() != 0) && fgets(piece, piece_size, file))
        apply_line(trim(piece));
    // A read that failed part way (a failing card, a stop) is no reading:
    // what was read may lack the ignore line.
    bool failed = ferror(file) != 0;
    fclose(file);
    if (stopped)
        return -1;
    if (failed) {
        say_unusable_file();
        return -1;
    }

    struct stat status;
    if (settings.monitor_dir[0] == '\0' || stat(settings.monitor_dir, &status) != 0) {
        say("Monitored dir string is empty or does not exist\n");
        return -1;
    }
    return 0;
}

std::string config_text(const char* dir)
{
    std::string text = "monitor:";
    text += dir;
    const IgnoreList& list = settings.ignore_list;
    for (size_t i = 0; i < list.count; ++i) {
        text += i == 0 ? "\nignore:" : ",";
        text += list.names[i].get();
    }
    char reserve[32];
    snprintf(reserve, sizeof reserve, "\nreserve:%d", settings.reserve_mb);
    text += reserve;
    return text;
}

int save_config(const char* dir)
{
    std::string text = config_text(dir);
    std::string target;
    bool saved = false;
    if (link_target(settings.config_path, target) == 0) {
        struct stat old;
        if (stat(target.c_str(), &old) != 0) {
            saved = errno == ENOENT && replace_by_rename(target, text, nullptr) == Replaced::done;
        } else if (S_ISREG(old.st_mode) && old.st_nlink == 1) {
            Replaced result = replace_by_rename(target, text, &old);
            saved = result == Replaced::done
                || (result == Replaced::needs_in_place && rewrite_in_place(target, text) == 0);
        } else if (S_ISREG(old.st_mode)) {
            // Renaming over it would leave its other names with the old text.
            saved = rewrite_in_place(target, text) == 0;
        }
        // Anything but a regular file (a device, a FIFO, a directory) is not
        // ours to replace or to write into.
    }
    if (!saved) {
        say_unusable_file();
        return -1;
    }
    return 0;
}

int await_config(bool reloading)
{
    for (bool first = true;; first = false) {
        int result = load_config();
        if (result == 0)
            return 0;
        if (result == -2) {
            struct stat status;
            if (stat(default_card_dir, &status) != 0) {
                say("***Please insert SD card or remount SD card to default directory: %s \n", default_card_dir);
                notify_status("Waiting for the card at %s", default_card_dir);
            } else if (save_config(default_card_dir) == 0) {
                copy_cut(settings.monitor_dir, sizeof settings.monitor_dir, default_card_dir);
                return 0;
            } else {
                notify_status("Waiting for a usable configuration in %s", Printable(settings.config_path).c_str());
            }
        } else if (settings.monitor_dir[0] != '\0') {
            notify_status("Waiting for the card at %s", Printable(settings.monitor_dir).c_str());
        } else {
            notify_status("Waiting for a usable configuration in %s", Printable(settings.config_path).c_str());
        }
        // A service manager must not be held in a reload for as long as the
        // card is out: the daemon is as ready as it gets while it waits, and
        // has said what it waits for.
        if (reloading && first)
            notify("READY=1");
        int paused = pause_seconds(3);
        if (paused < 0)
            return -1;
        // A reload asked for while waiting: this loop reads the file anyway.
        if (paused > 0)
            (void)take_reload_request();
    }
}
