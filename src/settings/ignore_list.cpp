/*
 * Turns comma-separated text into the owned array of names in the global settings and answers
 * exact-match lookups against it. Adding walks the text twice with the same walker, first to count
 * and then to copy, so the array is allocated once at its final size. The list is marked present
 * only after every copy has succeeded.
 */
#include "settings/ignore_list.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string_view>

#include "settings/settings.h"
#include "support/output.h"

namespace {

bool is_space(char c)
{
    // The cast matters: isspace is undefined for negative values other than EOF, and a plain char
    // may be negative.
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// The piece between two commas without its surrounding whitespace.
std::string_view trimmed(std::string_view piece)
{
    while (!piece.empty() && is_space(piece.front()))
        piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back()))
        piece.remove_suffix(1);
    return piece;
}

// Calls `visit` with every non-empty name of `text`, in order, while it
// returns true.
template <typename Visit>
void for_each_name(const char* text, Visit visit)
{
    std::string_view rest(text);
    for (;;) {
        size_t comma = rest.find(',');
        // With no comma left, npos makes substr take the whole rest: "a, b" gives "a", then "b".
        std::string_view name = trimmed(rest.substr(0, comma));
        if (!name.empty() && !visit(name))
            return;
        if (comma == std::string_view::npos)
            return;
        rest.remove_prefix(comma + 1);
    }
}

} // namespace

int add_ignore_iterm(const char* text)
{
    // The old names are freed before parsing, so `text` must not point into them.
    release_ignore_list();
    IgnoreList& list = settings.ignore_list;

    size_t count = 0;
    for_each_name(text, [&](std::string_view) { return ++count, true; });
    list.names.reset(new (std::nothrow) std::unique_ptr<char[]>[count + 1]);
    if (!list.names) {
        say("add_ignore_iterm[%d]: malloc error\n", 165);
        return -1;
    }

    bool failed = false;
    for_each_name(text, [&](std::string_view name) {
        char* copy = new (std::nothrow) char[name.size() + 1];
        if (!copy)
            return !(failed = true);
        memcpy(copy, name.data(), name.size());
        copy[name.size()] = '\0';
        // Counting after each stored copy keeps `count` equal to the filled slots.
        list.names[list.count++].reset(copy);
        return true;
    });
    if (failed) {
        say("add_ignore_iterm[%d]: malloc error\n", 187);
        release_ignore_list();
        return -1;
    }
    list.present = true;
    return 0;
}

bool is_ignored(const char* name)
{
    const IgnoreList& list = settings.ignore_list;
    if (!list.present)
        return false;
    for (size_t i = 0; i < list.count; ++i)
        if (strcmp(list.names[i].get(), name) == 0)
            return true;
    return false;
}

void release_ignore_list()
{
    IgnoreList& list = settings.ignore_list;
    list.names.reset();
    list.count = 0;
    list.present = false;
}
