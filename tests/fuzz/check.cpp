/*
 * Holds the shared ground under the parser harnesses: scratch files, access to the settings
 * record, and checks that compare the daemon's functions with a separate model. Initialisation
 * comes first, because it creates the scratch directory that the round trip writes to. Expected
 * values come from the model or from a snapshot, the daemon's function runs with its output
 * captured, and the two sides are compared. A mismatch ends the process through one reporting
 * function. The checks work on the one global settings record, so what an earlier call left there
 * is the input of the next.
 */
#include "check.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/config_file.h"
#include "settings/ignore_list.h"
#include "settings/settings.h"

namespace fuzz {

std::string current_input;
AllocationFault allocation_fault;
size_t failed_allocation_runs = 0;

namespace {

// Keeps the pointer, not a copy: the text handed to start must live as long as the process. The
// initial value serves messages from before start.
const char* harness_name = "fuzz";
// Empty until start has made the directory, which is how remove_scratch knows whether there is
// anything to delete.
std::string scratch;

// The files a harness keeps in its scratch directory; anything else there
// was left behind by the writer.
const std::set<std::string> scratch_files = { "input.conf", "written.conf" };

constexpr const char* no_dir_message = "Monitored dir string is empty or does not exist\n";

void remove_scratch()
{
    if (scratch.empty())
        return;
    // The error_code form reports file system errors here instead of throwing them; an exception
    // leaving an exit handler would terminate the process.
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

// isspace of the C locale, which this process never leaves; kept apart
// from the model's own list of whitespace on purpose.
bool c_space(char c)
{
    // Without the cast, a byte such as 0xE9 would be negative where char is signed, and isspace is
    // undefined for negative values other than EOF.
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Returns the unexpected entries joined by commas, or an empty string if only the known files are
// there.
std::string names_of_scratch()
{
    std::string odd;
    DIR* dir = opendir(scratch.c_str());
    if (!dir)
        violation("cannot list the scratch directory " + scratch + ": " + strerror(errno));
    while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && scratch_files.count(name) == 0)
            odd += (odd.empty() ? "" : ", ") + model::shown(name);
    }
    closedir(dir);
    return odd;
}

// config_path and options_given are not compared, so a caller that cares about them has to check
// them itself.
bool same_file_settings(const Snapshot& got, const model::FileSettings& want)
{
    return got.monitor_dir == want.monitor_dir && got.reserve_mb == want.reserve_mb
        && got.ignore_present == want.ignore_present && got.names == want.names;
}

std::string describe(const Snapshot& got)
{
    // An absent list is worded differently from a present but empty one, since same_file_settings
    // treats the two as different.
    return "directory " + model::shown(got.monitor_dir) + ", reserve " + std::to_string(got.reserve_mb)
        + ", ignore list " + (got.ignore_present ? model::shown(got.names) : std::string("absent"));
}

std::string describe(const model::FileSettings& want)
{
    return "directory " + model::shown(want.monitor_dir) + ", reserve " + std::to_string(want.reserve_mb)
        + ", ignore list " + (want.ignore_present ? model::shown(want.names) : std::string("absent"));
}

} // namespace

void start(const char* harness)
{
    // Set before anything that can fail, so that a violation in the steps below already carries
    // the harness's name.
    harness_name = harness;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
        violation(std::string("cannot send standard output to /dev/null: ") + strerror(errno));
    close(null);

    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the trailing X characters in place, so the
    // pattern must be writable and afterwards is the directory's real name.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/roomwarden-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data()))
        violation("cannot make a scratch directory " + pattern + ": " + strerror(errno));
    // Assigned only once mkdtemp has succeeded, so the exit handler cannot remove a directory this
    // process did not make.
    scratch = pattern;
    atexit(remove_scratch);
}

const std::string& scratch_dir()
{
    return scratch;
}

void violation(const std::string& what)
{
    // Goes to standard error because standard output is /dev/null or a capture file by now.
    fprintf(stderr, "\n%s: invariant violated: %s\n", harness_name, what.c_str());
    if (!current_input.empty())
        fprintf(stderr, "%s: input file: %s\n", harness_name, current_input.c_str());
    fflush(stderr);
    // abort runs no exit handlers, so the scratch directory and its files remain after a
    // violation.
    abort();
}

std::string malloc_error_message(int place)
{
    return "add_ignore_iterm[" + std::to_string(place) + "]: malloc error\n";
}

// Truncates an existing file, so a shorter text leaves no tail of a longer one; empty `bytes`
// leaves an empty file.
void write_whole(const std::string& path, std::string_view bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        violation("cannot write " + path + ": " + strerror(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take less than it is offered: if 4096 of 10000 bytes are accepted, the next
        // round offers the remaining 5904 from offset 4096.
        ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too, since a write that makes no progress would keep this loop
        // going forever.
        if (written <= 0)
            violation("cannot write " + path + ": " + strerror(errno));
        done += static_cast<size_t>(written);
    }
    close(fd);
}

std::string read_whole(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        violation("cannot read " + path + ": " + strerror(errno));
    std::string text;
    char chunk[8192];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            violation("cannot read " + path + ": " + strerror(errno));
        if (got == 0)
            break;
        // Appending by length keeps NUL bytes in the text, so a comparison sees the whole file.
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

void reset()
{
    release_ignore_list();
    reset_settings();
}

void set_ignore_list(const char* text)
{
    int result = 0;
    std::string printed = capture_stdout([&] { result = add_ignore_iterm(text); });
    // The message is built inside a lambda that require calls only on failure, so passing checks
    // do not pay for formatting it.
    require(result == 0 && printed.empty(), [&] {
        return "add_ignore_iterm(" + model::shown(text) + ") returned " + std::to_string(result)
            + " and printed " + model::shown(printed);
    });
}

void use_config_path(const std::string& path)
{
    // Strictly less, to leave room for the NUL copied below: with 516 bytes the longest path is
    // 515 characters.
    require(path.size() < sizeof settings.config_path, [&] { return "scratch path too long: " + path; });
    memcpy(settings.config_path, path.c_str(), path.size() + 1);
}

Snapshot snapshot()
{
    Snapshot copy;
    // Bounded reads: a missing NUL must show up as an over-long text here,
    // not as a read past the buffer.
    copy.monitor_dir.assign(settings.monitor_dir, strnlen(settings.monitor_dir, sizeof settings.monitor_dir));
    copy.config_path.assign(settings.config_path, strnlen(settings.config_path, sizeof settings.config_path));
    // strnlen returns the full buffer size when it finds no NUL, so a length of 512 fails here and
    // 511 is the longest valid text.
    require(copy.monitor_dir.size() < sizeof settings.monitor_dir,
        [] { return std::string("monitor_dir holds no NUL in its 512 bytes"); });
    require(copy.config_path.size() < sizeof settings.config_path,
        [] { return std::string("config_path holds no NUL in its 516 bytes"); });
    copy.reserve_mb = settings.reserve_mb;
    copy.ignore_present = settings.ignore_list.present;
    for (size_t i = 0; i < settings.ignore_list.count; ++i)
        copy.names.emplace_back(settings.ignore_list.names[i].get());
    copy.options_given = settings.options_given;
    return copy;
}

void check_ignore_list(bool present, const model::Names& names)
{
    const IgnoreList& list = settings.ignore_list;
    require(list.present == present, [&] {
        return std::string("ignore list is ") + (list.present ? "present" : "absent") + ", expected "
            + (present ? "present" : "absent");
    });
    require(list.present || list.count == 0,
        [&] { return "an absent ignore list holds " + std::to_string(list.count) + " names"; });
    model::Names stored;
    for (size_t i = 0; i < list.count; ++i) {
        const char* raw = list.names[i].get();
        // Must precede the construction of the string, which is undefined for a null pointer;
        // likewise the check for emptiness must precede front() and back().
        require(raw != nullptr, [&] { return "ignore name " + std::to_string(i) + " is null"; });
        std::string name = raw;
        require(!name.empty(), [&] { return "ignore name " + std::to_string(i) + " is empty"; });
        require(name.find(',') == std::string::npos,
            [&] { return "ignore name " + model::shown(name) + " holds a comma"; });
        require(!c_space(name.front()) && !c_space(name.back()),
            [&] { return "ignore name " + model::shown(name) + " has surrounding whitespace"; });
        require(is_ignored(raw),
            [&] { return "is_ignored(" + model::shown(name) + ") is false for a listed name"; });
        stored.push_back(std::move(name));
    }
    require(stored == names,
        [&] { return "ignore names are " + model::shown(stored) + ", expected " + model::shown(names); });
}

void check_not_ignored(std::string_view candidate)
{
    // is_ignored takes a C string, so the candidate ends at its first NUL: "ab", NUL, "cd" is
    // tested as "ab". Without a NUL the whole candidate is used.
    std::string name(candidate.substr(0, candidate.find('\0')));
    const IgnoreList& list = settings.ignore_list;
    for (size_t i = 0; i < list.count; ++i)
        if (name == list.names[i].get())
            return;
    require(!is_ignored(name.c_str()),
        [&] { return "is_ignored(" + model::shown(name) + ") is true for no name"; });
}

void check_summary()
{
    // The expected text is computed from this copy before the call, so a change made by
    // show_settings cannot leak into the expectation.
    Snapshot before = snapshot();
    std::string want
        = model::summary(before.monitor_dir, before.ignore_present, before.names, before.reserve_mb);
    std::string printed = capture_stdout([] { show_settings(); });
    require(printed == want, [&] {
        return "show_settings printed " + model::shown(printed) + ", expected " + model::shown(want);
    });
    Snapshot after = snapshot();
    require(after.monitor_dir == before.monitor_dir && after.reserve_mb == before.reserve_mb
            && after.ignore_present == before.ignore_present && after.names == before.names
            && after.config_path == before.config_path,
        [] { return std::string("show_settings changed the settings"); });
}

int checked_load(const std::string& dir, const std::string& also_printed)
{
    auto usable = [&] {
        struct stat status;
        // stat follows symbolic links and accepts any kind of path, so a regular file counts as
        // usable here as well.
        return !dir.empty() && stat(dir.c_str(), &status) == 0;
    };
    bool usable_before = usable();
    int result = 0;
    std::string printed = capture_stdout([&] { result = load_config(); });
    // The answer changed during the call, so either result could be right; it is returned
    // unchecked.
    if (usable() != usable_before)
        return result;
    int want = usable_before ? 0 : -1;
    require(result == want, [&] {
        return "load_config returned " + std::to_string(result) + ", expected " + std::to_string(want)
            + " for the directory " + model::shown(dir);
    });
    // Order matters: `also_printed` is expected first, and the message about the directory follows
    // only when -1 is expected.
    std::string want_printed = also_printed + (usable_before ? "" : no_dir_message);
    require(printed == want_printed, [&] {
        return "load_config printed " + model::shown(printed) + ", expected " + model::shown(want_printed);
    });
    return result;
}

void check_round_trip(const Snapshot& from)
{
    std::string want_text = model::config_text(from.monitor_dir, from.names, from.reserve_mb);
    // config_text receives only the directory; names and reserve come from the live settings,
    // which must therefore still match `from` on entry.
    std::string text = config_text(from.monitor_dir.c_str());
    require(text == want_text,
        [&] { return "config_text wrote " + model::shown(text) + ", expected " + model::shown(want_text); });

    const std::string written = scratch + "/written.conf";
    use_config_path(written);
    int saved = 0;
    std::string printed = capture_stdout([&] { saved = save_config(from.monitor_dir.c_str()); });
    require(saved == 0 && printed.empty(), [&] {
        return "save_config returned " + std::to_string(saved) + " and printed " + model::shown(printed);
    });
    std::string content = read_whole(written);
    require(content == text, [&] {
        return "save_config left " + model::shown(content) + " in the file, config_text gave "
            + model::shown(text);
    });
    std::string odd = names_of_scratch();
    require(odd.empty(), [&] { return "save_config left files beside the configuration: " + odd; });

    // Fresh settings whose reserve differs from the written one, so that a
    // reserve line that is not read shows.
    reset();
    // reset has also cleared the path set earlier, so it is set again before load_config needs it.
    use_config_path(written);
    model::FileSettings before;
    // If 4242 was written, the start value is 4243, so a skipped reserve line would leave 4243 and
    // be noticed.
    before.reserve_mb = from.reserve_mb == 4242 ? 4243 : 4242;
    settings.reserve_mb = before.reserve_mb;
    // The model starts from the same reserve as the live settings, so both sides agree on what
    // remains if the text sets none.
    model::FileSettings want = model::read_config(text, before);
    checked_load(want.monitor_dir);
    Snapshot back = snapshot();
    require(same_file_settings(back, want), [&] {
        return "reading the written text " + model::shown(text) + " gave " + describe(back) + ", expected "
            + describe(want);
    });
    check_ignore_list(want.ignore_present, want.names);

    // Stronger than the comparison with the model: the original values themselves must return. The
    // other branch asks again with no names and a text of only the monitor line, so it applies
    // only when the directory itself breaks the promise, not when a name does.
    if (model::round_trip_promised(from.monitor_dir, from.names, text)) {
        require(back.monitor_dir == from.monitor_dir && back.names == from.names
                && back.reserve_mb == from.reserve_mb,
            [&] {
                return "the written form " + model::shown(text) + " promises the settings back, read "
                    + describe(back) + ", written " + describe(from);
            });
        // The live settings now hold what was just read, so this text tests names and reserve as
        // well as the directory.
        std::string again = config_text(back.monitor_dir.c_str());
        require(again == text, [&] {
            return "writing the settings read back gave " + model::shown(again) + ", first written "
                + model::shown(text);
        });
    } else if (!model::round_trip_promised(from.monitor_dir, {}, "monitor:" + from.monitor_dir)) {
        // Surrounding whitespace, a line end or more than 502 characters
        // cannot survive the reading, whatever else the text holds.
        require(back.monitor_dir != from.monitor_dir, [&] {
            return "the directory " + model::shown(from.monitor_dir)
                + " breaks the written form's promise yet came back";
        });
    }
}

} // namespace fuzz
