// The configuration reader on arbitrary bytes (up to 64 KiB) as the file's
// content: load_config must return and print what the directory the line
// rules give calls for, apply exactly what those rules say, keep what the
// file does not set, and the settings it leaves must survive a round trip through the
// writer wherever the written form promises that.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "model.h"
#include "settings/config_file.h"
#include "settings/settings.h"

namespace {

constexpr size_t input_limit = 64 * 1024;

// What the settings hold before the reading, chosen by the input's length
// so that every input is read the same way each time: a file without a
// reserve or ignore line must keep each of these.
struct Preset {
    int32_t reserve_mb;
    const char* ignore_text; // nullptr: no list
};

constexpr Preset presets[] = {
    { 128, nullptr },
    { -7, "keep, me too" },
    { INT32_MAX, "" },
};

std::string input_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::start("config_reader");
    input_path = fuzz::scratch_dir() + "/input.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > input_limit)
        return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Preset& preset = presets[size % (sizeof presets / sizeof presets[0])];

    auto prepare = [&] {
        fuzz::reset();
        settings.reserve_mb = preset.reserve_mb;
        if (preset.ignore_text)
            fuzz::set_ignore_list(preset.ignore_text);
        strcpy(settings.monitor_dir, "/left/from/before");
        fuzz::use_config_path(input_path);
    };
    model::FileSettings before;
    before.reserve_mb = preset.reserve_mb;
    if (preset.ignore_text) {
        before.ignore_present = true;
        before.names = model::ignore_names(preset.ignore_text);
    }
    prepare();
    fuzz::write_whole(input_path, bytes);

    model::FileSettings want = model::read_config(bytes, before);
    fuzz::checked_load(want.monitor_dir);
    fuzz::Snapshot got = fuzz::snapshot();

    // A value after "monitor:" within a piece of 510 bytes.
    fuzz::require(got.monitor_dir.size() <= 502, [&] {
        return "the file gave a directory of " + std::to_string(got.monitor_dir.size()) + " characters";
    });
    fuzz::require(got.monitor_dir == want.monitor_dir, [&] {
        return "directory " + model::shown(got.monitor_dir) + ", expected " + model::shown(want.monitor_dir);
    });
    fuzz::require(got.reserve_mb == want.reserve_mb, [&] {
        return "reserve " + std::to_string(got.reserve_mb) + ", expected " + std::to_string(want.reserve_mb);
    });
    fuzz::check_ignore_list(want.ignore_present, want.names);
    fuzz::require(got.config_path == input_path,
        [&] { return "load_config changed config_path to " + model::shown(got.config_path); });
    fuzz::check_summary();
    fuzz::check_round_trip(got);

    // Once more with one of the ignore lines' allocations failing (its
    // array, or a copy of one of its names), chosen by the input's length:
    // the reader prints the parser's message and reads on, so only a
    // failure on the last ignore line leaves the list absent.
    size_t allocations = 0;
    for (size_t names : want.ignore_line_names)
        allocations += names + 1;
    if (allocations == 0)
        return 0;
    prepare();
    if (fuzz::nothrow_allocations([&] { (void)fuzz::capture_stdout([] { (void)load_config(); }); })
        != allocations)
        return 0; // not allocated the documented way: nothing to aim at
    size_t which = size % allocations;
    size_t line = 0;
    int place = 165;
    for (size_t left = which;; ++line) {
        size_t line_allocations = want.ignore_line_names[line] + 1;
        if (left < line_allocations) {
            place = left == 0 ? 165 : 187;
            break;
        }
        left -= line_allocations;
    }
    model::FileSettings want_failed = want;
    if (line + 1 == want.ignore_line_names.size()) {
        want_failed.ignore_present = false;
        want_failed.names.clear();
    }

    prepare();
    bool failed = fuzz::with_failed_allocation(
        which, [&] { fuzz::checked_load(want.monitor_dir, fuzz::malloc_error_message(place)); });
    got = fuzz::snapshot();
    fuzz::require(failed && got.monitor_dir == want.monitor_dir && got.reserve_mb == want.reserve_mb, [&] {
        return "with allocation " + std::to_string(which) + " of " + std::to_string(allocations)
            + " failing, directory " + model::shown(got.monitor_dir) + " and reserve "
            + std::to_string(got.reserve_mb) + ", expected " + model::shown(want.monitor_dir) + " and "
            + std::to_string(want.reserve_mb);
    });
    fuzz::check_ignore_list(want_failed.ignore_present, want_failed.names);
    return 0;
}
