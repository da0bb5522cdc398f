#pragma once

// A second, deliberately plain reading of the rules for the ignore list, the
// configuration file and the settings summary, written without looking at
// how the daemon does it. The harnesses compare the daemon against it; where
// both could share a mistake, the harnesses also check plain invariants of
// their own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace model {

using Names = std::vector<std::string>;

// isspace of the C locale: blank, \t, \n, \v, \f, \r.
bool is_space(char c);

// The names of an ignore text: the pieces between commas, each trimmed of
// surrounding whitespace, empty ones dropped, in text order.
Names ignore_names(std::string_view text);

// The pieces of `text` between commas, untrimmed (the text's end closes the
// last one).
std::vector<std::string_view> comma_pieces(std::string_view text);

// What strtol makes of `text` in base 10, kept as its low 32 bits.
int32_t low_32_bits(const std::string& text);

// The three settings the configuration file carries.
struct FileSettings {
    std::string monitor_dir;
    int32_t reserve_mb = 128;
    bool ignore_present = false;
    Names names;
    // How many names each ignore line of the file held, in file order.
    std::vector<size_t> ignore_line_names;
};

// Applies a configuration file holding `bytes` to `before`: the directory
// is cleared first, lines are taken in pieces of at most 510 bytes, and each
// piece is read as a line of its own up to its first NUL.
FileSettings read_config(std::string_view bytes, FileSettings before);

// The form the writer must produce for these settings.
std::string config_text(const std::string& dir, const Names& names, int32_t reserve_mb);

// The lines of `text` split at '\n' (the line ends not included).
std::vector<std::string_view> lines_of(std::string_view text);

// True when reading `text` (the written form of `dir` and `names`) back is
// promised to give the same settings: the directory neither begins nor
// ends with whitespace nor holds a line end, no name holds a line end
// (it would start a line of its own), and no line is longer than 510 bytes.
bool round_trip_promised(const std::string& dir, const Names& names, std::string_view text);

// A name or path as the messages print it: bytes below 0x20 and 0x7f as
// "\x" and two lower-case hex digits.
std::string printed_name(const std::string& name);

// The settings summary for these values; `ignore_present` false prints no
// ignore line at all.
std::string summary(const std::string& dir, bool ignore_present, const Names& names, int32_t reserve_mb);

// `text` with unprintable bytes escaped and long texts shortened, for
// messages.
std::string shown(std::string_view text);
std::string shown(const Names& names);

} // namespace model
