/*
 * Works out what the settings code should give for an input, using plain string operations a
 * harness can compare against. Reading starts in read_config, which cuts the bytes into pieces,
 * matches a key and hands the value to ignore_names or low_32_bits. config_text and summary go the
 * other way, from values to text, and round_trip_promised decides whether written text must read
 * back unchanged. No state is kept between calls, and the views returned point into the caller's
 * text, which must outlive them.
 */
#include "model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace model {

namespace {

// fgets with a buffer of 511 bytes reads at most 510 of them.
constexpr size_t piece_limit = 510;
// Never shortens a value that read_config finds: a piece of 510 bytes less the 8 of "monitor:"
// leaves at most 502.
constexpr size_t monitor_dir_limit = 511;

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `line` starts with `key` in any case; `value` is what follows it, without
// the whitespace right after the colon.
bool has_key(std::string_view line, std::string_view key, std::string_view& value)
{
    if (line.size() < key.size())
        return false;
    // Keys must be passed in lower case, as only the line is lowered.
    for (size_t i = 0; i < key.size(); ++i)
        if (ascii_lower(line[i]) != key[i])
            return false;
    value = line.substr(key.size());
    while (!value.empty() && is_space(value.front()))
        value.remove_prefix(1);
    return true;
}

} // namespace

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> comma_pieces(std::string_view text)
{
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // Runs one step past the last byte so that the end closes a piece as a comma does: "a,,b"
    // gives "a", "" and "b", and an empty text gives one empty piece.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ',') {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

Names ignore_names(std::string_view text)
{
    Names names;
    for (std::string_view piece : comma_pieces(text)) {
        std::string_view name = trim(piece);
        if (!name.empty())
            names.emplace_back(name);
    }
    return names;
}

// The number as a 64-bit conversion gives it (saturated beyond 64 bits),
// then its low 32 bits: the same on every processor, whatever the width of
// long.
int32_t low_32_bits(const std::string& text)
{
    // Text without a number gives 0. 4294967297 is 2^32 + 1 and becomes 1; a positive number
    // beyond 64 bits saturates to the largest long long, whose low 32 bits read as -1.
    long long value = strtoll(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

FileSettings read_config(std::string_view bytes, FileSettings before)
{
    FileSettings after = std::move(before);
    after.monitor_dir.clear();
    size_t at = 0;
    while (at < bytes.size()) {
        size_t length = std::min(piece_limit, bytes.size() - at);
        size_t line_end = bytes.find('\n', at);
        // The line end counts towards the 510 bytes. A line of exactly 510 therefore fills its
        // piece alone, and its '\n' starts the next piece; if another line follows, that piece is
        // the '\n' by itself and matches no key.
        if (line_end != std::string_view::npos && line_end - at < length)
            length = line_end - at + 1;
        std::string_view piece = bytes.substr(at, length);
        at += length;

        // The cut at the NUL comes first, so blanks just before it are trimmed too. `at` has
        // already passed the whole piece, so what follows the NUL is skipped.
        piece = trim(piece.substr(0, piece.find('\0')));
        std::string_view value;
        if (has_key(piece, "monitor:", value)) {
            after.monitor_dir = std::string(value.substr(0, monitor_dir_limit));
        } else if (has_key(piece, "reserve:", value)) {
            after.reserve_mb = low_32_bits(std::string(value));
        } else if (has_key(piece, "ignore:", value)) {
            after.ignore_present = true;
            after.names = ignore_names(value);
            // A line without names is recorded as 0 rather than left out, since the harness counts
            // one array allocation for it as well.
            after.ignore_line_names.push_back(after.names.size());
        }
    }
    return after;
}

std::string config_text(const std::string& dir, const Names& names, int32_t reserve_mb)
{
    std::string text = "monitor:" + dir;
    // Without names no ignore line is written, so a present but empty list looks the same as none.
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "\nignore:" : ",") + names[i];
    text += "\nreserve:" + std::to_string(reserve_mb);
    return text;
}

std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return lines;
}

bool round_trip_promised(const std::string& dir, const Names& names, std::string_view text)
{
    if (!dir.empty() && (is_space(dir.front()) || is_space(dir.back())))
        return false;
    if (dir.find('\n') != std::string::npos)
        return false;
    for (const std::string& name : names)
        if (name.find('\n') != std::string::npos)
            return false;
    // The key counts too: a directory may have up to 502 bytes after "monitor:", and the joined
    // names up to 503 after "ignore:".
    for (std::string_view line : lines_of(text))
        if (line.size() > piece_limit)
            return false;
    return true;
}

std::string printed_name(const std::string& name)
{
    std::string text;
    // Unsigned, so bytes from 0x80 up pass through unchanged instead of comparing as negative
    // where char is signed.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            char code[5];
            snprintf(code, sizeof code, "\\x%02x", c);
            text += code;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

std::string summary(const std::string& dir, bool ignore_present, const Names& names, int32_t reserve_mb)
{
    std::string text = "Monitoring directory: " + printed_name(dir) + "\n";
    if (ignore_present) {
        for (size_t i = 0; i < names.size(); ++i)
            text += (i == 0 ? "Ignore iterm list:    " : ", ") + printed_name(names[i]);
        text += "\n";
    }
    text += "Reserved space:       " + std::to_string(reserve_mb) + " MB\n";
    return text;
}

std::string shown(std::string_view text)
{
    constexpr size_t shown_limit = 160;
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < shown_limit; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    out += '"';
    if (text.size() > shown_limit)
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string shown(const Names& names)
{
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : ", ") + shown(names[i]);
    return out + "] (" + std::to_string(names.size()) + " names)";
}

} // namespace model
