#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Names never removed. Absent until a list is first given; a present list
// may hold no names at all (an empty "ignore:" line or -i argument).
struct IgnoreList {
    bool present = false;
    std::unique_ptr<std::unique_ptr<char[]>[]> names; // `count` owned names
    size_t count = 0;
};

constexpr size_t monitor_dir_size = 512;
constexpr size_t config_path_size = 516;

// The one process-wide settings record, read everywhere.
struct Settings {
    char monitor_dir[monitor_dir_size] = "";
    int32_t reserve_mb = 128;
    char config_path[config_path_size] = "/etc/roomwarden.conf";
    IgnoreList ignore_list;
    bool options_given = false;
};

extern Settings settings;

// Puts every field back to its initial value (for tests and a fresh start).
void reset_settings();

// Prints the settings summary to standard output; changes nothing.
void show_settings();

// Returns the low 32 bits of what strtol makes of `text` in base 10.
int32_t low_32_bits_of(const char* text);
