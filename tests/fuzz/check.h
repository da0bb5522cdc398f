#pragma once

// What the three parser harnesses share: a scratch directory of their own,
// the capture of what a call prints, a copy of the settings to compare, and
// the checks that hold after any parse (ignore list, summary, round trip
// through the configuration file). A violated invariant aborts with a
// message that says which, so that libFuzzer keeps the input as a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <string_view>
#include <utility>

#include "model.h"

namespace fuzz {

// The file being replayed, named in violation messages (the replay program
// sets it; libFuzzer names its own inputs).
extern std::string current_input;

// Once per process: standard output to /dev/null (the parsers print while
// they work), the harness's name for messages, a fresh scratch directory
// removed at exit.
void start(const char* harness);

const std::string& scratch_dir();

[[noreturn]] void violation(const std::string& what);

template <typename Describe> void require(bool holds, Describe&& describe)
{
    if (!holds)
        violation(std::forward<Describe>(describe)());
}

// Runs `call` with the stream variable (stdout or stderr) pointing at a
// memory buffer and returns what was printed through it. No descriptor is
// touched, so libFuzzer's and the sanitizers' own output stays where it is.
template <typename Call> std::string capture(FILE*& stream, Call&& call)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* sink = open_memstream(&buffer, &size);
    if (!sink)
        violation("open_memstream failed");
    FILE* saved = stream;
    fflush(saved);
    stream = sink;
    call();
    stream = saved;
    fclose(sink);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

// Runs `call` with descriptor 1 on a memory file and returns what was
// written to it: the daemon writes its messages to the descriptor itself.
// libFuzzer and the sanitizers write to standard error, which stays.
template <typename Call> std::string capture_stdout(Call&& call)
{
    fflush(stdout);
    int sink = memfd_create("fuzz-stdout", MFD_CLOEXEC);
    int saved = dup(STDOUT_FILENO);
    if (sink < 0 || saved < 0 || dup2(sink, STDOUT_FILENO) < 0)
        violation("cannot capture standard output");
    call();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    char chunk[4096];
    ssize_t got;
    for (off_t at = 0; (got = pread(sink, chunk, sizeof chunk, at)) > 0; at += got)
        text.append(chunk, static_cast<size_t>(got));
    close(sink);
    return text;
}

// Allocations that return null on failure (new (std::nothrow)): counted,
// and one of them made to fail, while `call` runs. Others, and those made
// outside `call`, are left alone.
struct AllocationFault {
    bool armed = false;
    size_t count = 0;
    size_t fail_at = SIZE_MAX;
    bool failed = false;
};
extern AllocationFault allocation_fault;

// How many runs had an allocation fail, for the replay's summary.
extern size_t failed_allocation_runs;

template <typename Call> size_t nothrow_allocations(Call&& call)
{
    allocation_fault = { true, 0, SIZE_MAX, false };
    call();
    size_t count = allocation_fault.count;
    allocation_fault = {};
    return count;
}

// Runs `call` with its nothrow allocation number `which` (from 0) failing;
// returns whether that allocation was reached.
template <typename Call> bool with_failed_allocation(size_t which, Call&& call)
{
    allocation_fault = { true, 0, which, false };
    call();
    bool failed = allocation_fault.failed;
    allocation_fault = {};
    ++failed_allocation_runs;
    return failed;
}

// The message add_ignore_iterm prints when an allocation fails: `place`
// 165 for the array, 187 for a name.
std::string malloc_error_message(int place);

void write_whole(const std::string& path, std::string_view bytes);
std::string read_whole(const std::string& path);

// Puts every setting back to its initial value, the ignore list absent.
void reset();

// Replaces the ignore list with `text` through add_ignore_iterm, which must
// succeed silently.
void set_ignore_list(const char* text);

// Points settings.config_path at `path`.
void use_config_path(const std::string& path);

// A copy of the settings record.
struct Snapshot {
    std::string monitor_dir;
    int32_t reserve_mb = 0;
    std::string config_path;
    bool ignore_present = false;
    model::Names names;
    bool options_given = false;
};

Snapshot snapshot();

// The ignore list is `present` with exactly `names`, and every stored name
// is non-empty, holds no comma, has no surrounding whitespace and is found
// by is_ignored.
void check_ignore_list(bool present, const model::Names& names);

// is_ignored(candidate) is false unless `candidate` is one of the names.
void check_not_ignored(std::string_view candidate);

// show_settings prints the summary of `settings` exactly, and changes
// nothing.
void check_summary();

// Runs load_config, which should leave `dir` as the monitored directory,
// and checks what it returned and printed: 0 and nothing more than
// `also_printed` when `dir` names a path whose status can be read, else -1
// and its one message after that. The status is read before and after the
// call; a path that came or went meanwhile (a process's entry under /proc,
// say) is not judged.
int checked_load(const std::string& dir, const std::string& also_printed = "");

// Writes `from` with config_text and save_config to a file in the scratch
// directory and reads it back with load_config into fresh settings. The
// written text must be the documented form, the file must hold exactly it
// and nothing may be left beside it; the reading must follow the line
// rules; and where the form promises it the same settings must come back
// (and write the same text again), while a directory that breaks the
// promise must not come back unchanged. Leaves the settings as read back.
void check_round_trip(const Snapshot& from);

} // namespace fuzz
