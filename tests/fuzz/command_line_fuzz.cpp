// The command line on arbitrary argument vectors: the input split at its
// NUL bytes gives the arguments after "roomwarden". getopt_long itself is
// asked, with the documented option table, which options it hands back;
// from that sequence alone the harness works out the verdict and every
// setting the parser must leave, and compares.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <getopt.h>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "model.h"
#include "settings/command_line.h"
#include "settings/settings.h"

namespace {

constexpr size_t argument_limit = 256;

// The documented options, independent of the daemon's own table.
constexpr const char* short_options = "m:i:r:n:c:h";
const struct option long_options[] = {
    { "monitor", required_argument, nullptr, 'm' },
    { "ignore", required_argument, nullptr, 'i' },
    { "reserved_space", required_argument, nullptr, 'r' },
    { "config", required_argument, nullptr, 'c' },
    { "help", no_argument, nullptr, 'h' },
    { nullptr, 0, nullptr, 0 },
};

// A writable argument vector, as a real one is (getopt permutes it).
class Argv {
public:
    explicit Argv(const std::vector<std::string>& args)
    {
        storage_.emplace_back("roomwarden");
        storage_.insert(storage_.end(), args.begin(), args.end());
        for (std::string& arg : storage_)
            pointers_.push_back(arg.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
};

struct Handed {
    int option;
    bool has_argument;
    std::string argument;
};

// Every option getopt_long hands back for `args`, and what it printed on
// standard error meanwhile.
std::vector<Handed> options_handed(const std::vector<std::string>& args, std::string& diagnostics)
{
    Argv copy(args);
    std::vector<Handed> handed;
    diagnostics = fuzz::capture(stderr, [&] {
        opterr = 1;
        optind = 0;
        int option;
        while ((option = getopt_long(copy.argc(), copy.argv(), short_options, long_options, nullptr)) != -1)
            handed.push_back({ option, optarg != nullptr, optarg ? optarg : "" });
    });
    return handed;
}

struct Expected {
    Verdict verdict = Verdict::run;
    fuzz::Snapshot settings;
};

constexpr size_t no_failure = SIZE_MAX;

// `failing` is the index (in `handed`) of an -i whose parse fails for want
// of memory, if any.
Expected expected_after(
    const std::vector<Handed>& handed, const fuzz::Snapshot& before, size_t failing = no_failure)
{
    Expected want;
    want.settings = before;
    bool usage = false;
    bool ignore_failed = false;
    for (size_t index = 0; index < handed.size(); ++index) {
        const Handed& h = handed[index];
        want.settings.options_given = true;
        switch (h.option) {
        case 'm':
            if (!h.has_argument)
                usage = true;
            else
                want.settings.monitor_dir = h.argument.substr(0, 511);
            break;
        case 'i':
            if (!h.has_argument) {
                usage = true;
            } else if (index == failing) {
                ignore_failed = true;
                want.settings.ignore_present = false;
                want.settings.names.clear();
            } else {
                want.settings.ignore_present = true;
                want.settings.names = model::ignore_names(h.argument);
            }
            break;
        case 'r':
            if (!h.has_argument || h.argument.empty() || h.argument[0] < '0' || h.argument[0] > '9')
                usage = true;
            else
                want.settings.reserve_mb = model::low_32_bits(h.argument);
            break;
        case 'c':
            if (!h.has_argument)
                usage = true;
            else
                want.settings.config_path = h.argument.substr(0, 515);
            break;
        default:
            usage = true;
            break;
        }
    }
    want.verdict = usage ? Verdict::usage : ignore_failed ? Verdict::ignore_list_failure : Verdict::run;
    return want;
}

const char* verdict_name(Verdict verdict)
{
    switch (verdict) {
    case Verdict::run:
        return "run";
    case Verdict::usage:
        return "usage";
    case Verdict::ignore_list_failure:
        return "ignore-list failure";
    }
    return "unknown verdict";
}

// Where allocation number `which` of the parse falls, counting for every
// -i its array and then a copy per name: the index of that -i in `handed`
// and whether it is the array (165) or a name (187).
struct FailingAllocation {
    size_t option = no_failure;
    int place = 0;
};

FailingAllocation locate(const std::vector<Handed>& handed, size_t which)
{
    for (size_t index = 0; index < handed.size(); ++index) {
        const Handed& h = handed[index];
        if (h.option != 'i' || !h.has_argument)
            continue;
        size_t allocations = model::ignore_names(h.argument).size() + 1;
        if (which < allocations)
            return { index, which == 0 ? 165 : 187 };
        which -= allocations;
    }
    return {};
}

size_t documented_allocations(const std::vector<Handed>& handed)
{
    size_t total = 0;
    for (const Handed& h : handed)
        if (h.option == 'i' && h.has_argument)
            total += model::ignore_names(h.argument).size() + 1;
    return total;
}

// The settings as the configuration file left them before the command
// line: some from a file on odd input lengths, the defaults on even ones.
void prepare(size_t size)
{
    fuzz::reset();
    if (size % 2 == 1) {
        strcpy(settings.monitor_dir, "/from/the/file");
        settings.reserve_mb = 300;
        fuzz::set_ignore_list("from-file");
    }
}

std::string shown(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& arg : args) {
        if (!text.empty())
            text += ' ';
        text += model::shown(arg);
    }
    return "[" + text + "]";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::start("command_line");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!bytes.empty()) {
        for (;;) {
            size_t nul = bytes.find('\0');
            args.emplace_back(bytes.substr(0, nul));
            if (nul == std::string_view::npos)
                break;
            bytes.remove_prefix(nul + 1);
        }
    }
    if (args.size() > argument_limit)
        return 0;

    prepare(size);
    fuzz::Snapshot before = fuzz::snapshot();

    std::string oracle_diagnostics;
    std::vector<Handed> handed = options_handed(args, oracle_diagnostics);
    Expected want = expected_after(handed, before);

    Argv argv(args);
    Verdict verdict = Verdict::run;
    std::string diagnostics;
    std::string printed;
    size_t allocations = fuzz::nothrow_allocations([&] {
        printed = fuzz::capture_stdout([&] {
            diagnostics
                = fuzz::capture(stderr, [&] { verdict = parse_command_line(argv.argc(), argv.argv()); });
        });
    });
    fuzz::Snapshot got = fuzz::snapshot();

    auto context = [&] { return " for the arguments " + shown(args); };
    fuzz::require(verdict == want.verdict, [&] {
        return std::string("verdict ") + verdict_name(verdict) + ", expected " + verdict_name(want.verdict)
            + context();
    });
    fuzz::require(got.options_given == want.settings.options_given, [&] {
        return std::string("options_given is ") + (got.options_given ? "set" : "clear") + " after "
            + std::to_string(handed.size()) + " options" + context();
    });
    fuzz::require(got.monitor_dir.size() <= 511 && got.config_path.size() <= 515, [&] {
        return "paths of " + std::to_string(got.monitor_dir.size()) + " and "
            + std::to_string(got.config_path.size()) + " characters" + context();
    });
    fuzz::require(got.monitor_dir == want.settings.monitor_dir, [&] {
        return "directory " + model::shown(got.monitor_dir) + ", expected "
            + model::shown(want.settings.monitor_dir) + context();
    });
    fuzz::require(got.config_path == want.settings.config_path, [&] {
        return "config_path " + model::shown(got.config_path) + ", expected "
            + model::shown(want.settings.config_path) + context();
    });
    fuzz::require(got.reserve_mb == want.settings.reserve_mb, [&] {
        return "reserve " + std::to_string(got.reserve_mb) + ", expected "
            + std::to_string(want.settings.reserve_mb) + context();
    });
    fuzz::check_ignore_list(want.settings.ignore_present, want.settings.names);
    // The parser keeps getopt's own diagnostics and prints nothing itself.
    fuzz::require(diagnostics == oracle_diagnostics, [&] {
        return "standard error " + model::shown(diagnostics) + ", getopt_long alone printed "
            + model::shown(oracle_diagnostics) + context();
    });
    fuzz::require(printed.empty(), [&] { return "standard output " + model::shown(printed) + context(); });

    fuzz::check_summary();
    // The round trip writes to the scratch directory, never to a path
    // from the arguments.
    fuzz::check_round_trip(got);

    // Once more with one of the ignore lists' allocations failing, chosen
    // by the input's length, when they are made the documented way.
    if (allocations == 0 || allocations != documented_allocations(handed))
        return 0;
    size_t which = size % allocations;
    FailingAllocation failing = locate(handed, which);
    Expected want_failed = expected_after(handed, before, failing.option);

    prepare(size);
    Argv again(args);
    bool failed = fuzz::with_failed_allocation(which, [&] {
        printed = fuzz::capture_stdout([&] {
            diagnostics
                = fuzz::capture(stderr, [&] { verdict = parse_command_line(again.argc(), again.argv()); });
        });
    });
    got = fuzz::snapshot();
    auto failure_context = [&] {
        return " with allocation " + std::to_string(which) + " of " + std::to_string(allocations) + " failing"
            + context();
    };
    std::string want_printed = fuzz::malloc_error_message(failing.place);
    fuzz::require(failed && printed == want_printed, [&] {
        return "standard output " + model::shown(printed) + ", expected " + model::shown(want_printed)
            + failure_context();
    });
    fuzz::require(verdict == want_failed.verdict, [&] {
        return std::string("verdict ") + verdict_name(verdict) + ", expected "
            + verdict_name(want_failed.verdict) + failure_context();
    });
    fuzz::require(got.monitor_dir == want_failed.settings.monitor_dir
            && got.config_path == want_failed.settings.config_path
            && got.reserve_mb == want_failed.settings.reserve_mb
            && got.options_given == want_failed.settings.options_given,
        [&] { return "the other settings changed" + failure_context(); });
    fuzz::check_ignore_list(want_failed.settings.ignore_present, want_failed.settings.names);
    fuzz::require(diagnostics == oracle_diagnostics,
        [&] { return "standard error " + model::shown(diagnostics) + failure_context(); });
    return 0;
}
