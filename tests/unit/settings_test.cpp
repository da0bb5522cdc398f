/*
 * Checks the summary that show_settings() prints and the defaults that reset_settings() restores.
 * The tests fill the global settings record directly, add ignore names through add_ignore_iterm(),
 * then compare captured standard output or read the fields back. Because that record is shared,
 * the fixture resets it and releases the ignore list around each test.
 */
#include "settings/settings.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "settings/ignore_list.h"
#include "unit_support.h"

namespace {

using unit::capture_stdout;

class ShowSettingsTest : public unit::SettingsTest {};

struct SummaryCase {
    const char* label;
    const char* monitor_dir;
    const char* ignore; // nullptr: no list given at all
    int32_t reserve_mb;
    const char* expected;
};

// Expected text is matched byte for byte, so label spelling, padding and the final newline all
// count. Only commas split names: "a b,c" gives two, printed as "a b, c".
const SummaryCase summary_cases[] = {
    {"no ignore list", "/storage/sda1", nullptr, 128,
     "Monitoring directory: /storage/sda1\n"
     "Reserved space:       128 MB\n"},
    {"three names", "/storage/sda1", "a,b,c", 128,
     "Monitoring directory: /storage/sda1\n"
     "Ignore iterm list:    a, b, c\n"
     "Reserved space:       128 MB\n"},
    {"one name", "/mnt/card", "event", 64,
     "Monitoring directory: /mnt/card\n"
     "Ignore iterm list:    event\n"
     "Reserved space:       64 MB\n"},
    // A list given but holding nothing still gets its (empty) line.
    {"present empty list", "/mnt/card", "", 0,
     "Monitoring directory: /mnt/card\n"
     "\n"
     "Reserved space:       0 MB\n"},
    {"name with a blank, negative reserve", "", "a b,c", -5,
     "Monitoring directory: \n"
     "Ignore iterm list:    a b, c\n"
     "Reserved space:       -5 MB\n"},
};

TEST_F(ShowSettingsTest, PrintsTheSummaryExactly)
{
    for (const SummaryCase& c : summary_cases) {
        SCOPED_TRACE(c.label);
        // The fixture's set-up runs once per test, not once per row, so each row clears what the
        // previous one left; otherwise "one name" would start with a, b and c still listed.
        reset_settings();
        release_ignore_list();
        strcpy(settings.monitor_dir, c.monitor_dir);
        settings.reserve_mb = c.reserve_mb;
        // Tests the pointer, not the text: "" still reaches add_ignore_iterm() and makes the list
        // present but empty, while nullptr leaves it absent.
        if (c.ignore) {
            ASSERT_EQ(add_ignore_iterm(c.ignore), 0);
        }

        EXPECT_EQ(capture_stdout([] { show_settings(); }), c.expected);
    }
}

// Printing is read-only: a second summary is the same, and the list it
// walked still answers.
TEST_F(ShowSettingsTest, PrintingTwiceChangesNothing)
{
    strcpy(settings.monitor_dir, "/storage/sda1");
    ASSERT_EQ(add_ignore_iterm("a,b,c"), 0);

    std::string first = capture_stdout([] { show_settings(); });
    std::string second = capture_stdout([] { show_settings(); });

    // The 128 MB comes from the defaults set by the fixture, as this test never assigns
    // reserve_mb.
    EXPECT_EQ(first,
              "Monitoring directory: /storage/sda1\n"
              "Ignore iterm list:    a, b, c\n"
              "Reserved space:       128 MB\n");
    EXPECT_EQ(second, first);
    EXPECT_TRUE(is_ignored("c"));
    EXPECT_TRUE(is_ignored("a"));
    EXPECT_EQ(settings.ignore_list.count, 3u);
}

TEST_F(ShowSettingsTest, ResetPutsEveryFieldBack)
{
    strcpy(settings.monitor_dir, "/somewhere");
    strcpy(settings.config_path, "/tmp/other.conf");
    settings.reserve_mb = 7;
    settings.options_given = true;
    // Gives the reset a list to clear; release_ignore_list() is deliberately not called before the
    // checks, so they show the effect of reset_settings() alone.
    ASSERT_EQ(add_ignore_iterm("x"), 0);

    reset_settings();

    EXPECT_STREQ(settings.monitor_dir, "");
    EXPECT_STREQ(settings.config_path, "/etc/roomwarden.conf");
    EXPECT_EQ(settings.reserve_mb, 128);
    EXPECT_FALSE(settings.options_given);
    EXPECT_FALSE(settings.ignore_list.present);
    EXPECT_EQ(settings.ignore_list.count, 0u);
    EXPECT_FALSE(is_ignored("x"));
}

} // namespace
