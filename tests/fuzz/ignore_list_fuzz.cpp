// The ignore-list parser on arbitrary text: the text up to the first NUL is
// parsed, and when a NUL follows, the text after it (up to the next NUL)
// is parsed next and must replace the first list whole.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "model.h"
#include "settings/ignore_list.h"
#include "settings/settings.h"

namespace {

bool blank_only(std::string_view piece)
{
    for (char c : piece)
        if (!isspace(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Counted apart from the model's list of names: the pieces between commas
// that hold anything but whitespace.
size_t non_empty_pieces(std::string_view text)
{
    size_t count = 0;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string_view piece
            = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!blank_only(piece))
            ++count;
        if (comma == std::string_view::npos)
            return count;
        start = comma + 1;
    }
}

std::string other_case(const std::string& name)
{
    std::string flipped = name;
    for (char& c : flipped) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return flipped;
}

// Parses `text`, checks the list it gives, and returns its names.
model::Names parse_and_check(const std::string& text)
{
    fuzz::set_ignore_list(text.c_str());
    model::Names names = model::ignore_names(text);
    fuzz::require(settings.ignore_list.count == non_empty_pieces(text), [&] {
        return std::to_string(settings.ignore_list.count) + " names from " + model::shown(text)
            + ", which has " + std::to_string(non_empty_pieces(text)) + " non-empty pieces";
    });
    fuzz::check_ignore_list(true, names);

    // Matching is exact: a piece with its whitespace, a name in the other
    // case, a name with a byte more or less is not a listed name.
    fuzz::check_not_ignored("");
    for (std::string_view piece : model::comma_pieces(text))
        fuzz::check_not_ignored(piece);
    for (const std::string& name : names) {
        fuzz::check_not_ignored(other_case(name));
        fuzz::check_not_ignored(name + "~");
        fuzz::check_not_ignored(std::string_view(name).substr(0, name.size() - 1));
    }
    return names;
}

// The list is allocated as an array and then one copy per name, in text
// order. One of those allocations, chosen by the input's length, fails:
// the call must report it with the message of its place, leave no list
// (and, under the sanitizers, no leak).
void check_failed_allocation(const std::string& text, const model::Names& names, size_t size)
{
    size_t allocations = fuzz::nothrow_allocations([&] { fuzz::set_ignore_list(text.c_str()); });
    if (allocations != names.size() + 1)
        return; // not allocated the documented way: nothing to aim at
    size_t which = size % allocations;
    int result = 0;
    std::string printed;
    bool failed = fuzz::with_failed_allocation(
        which, [&] { printed = fuzz::capture_stdout([&] { result = add_ignore_iterm(text.c_str()); }); });
    std::string want = fuzz::malloc_error_message(which == 0 ? 165 : 187);
    fuzz::require(failed && result == -1 && printed == want, [&] {
        return "with allocation " + std::to_string(which) + " of " + std::to_string(allocations)
            + " failing, " + "add_ignore_iterm(" + model::shown(text) + ") returned " + std::to_string(result)
            + " and printed " + model::shown(printed) + ", expected -1 and " + model::shown(want);
    });
    fuzz::check_ignore_list(false, {});
    for (const std::string& name : names)
        fuzz::check_not_ignored(name);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::start("ignore_list");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    size_t nul = bytes.find('\0');
    std::string first(bytes.substr(0, nul));

    fuzz::reset();
    model::Names first_names = parse_and_check(first);
    fuzz::check_summary();

    if (nul != std::string_view::npos) {
        std::string_view rest = bytes.substr(nul + 1);
        std::string second(rest.substr(0, rest.find('\0')));
        parse_and_check(second);
        for (const std::string& name : first_names)
            fuzz::check_not_ignored(name);
        fuzz::check_summary();
    }

    // The names must also survive the configuration file where its form
    // promises that (an inner line end or a line over 510 bytes breaks it).
    fuzz::check_round_trip(fuzz::snapshot());

    release_ignore_list();
    fuzz::check_ignore_list(false, {});
    for (const std::string& name : first_names)
        fuzz::check_not_ignored(name);

    check_failed_allocation(first, first_names, size);
    return 0;
}
