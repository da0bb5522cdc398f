/*
 * Turns the command line into settings and prints the usage text. One table of options feeds both
 * jobs: the parser builds getopt's long option array from it, and the usage text prints a line for
 * each row. Parsed values go straight into the global settings, so only the verdict is returned to
 * the caller.
 */
#include "settings/command_line.h"

#include <cctype>
#include <cstdio>
#include <getopt.h>

#include "settings/ignore_list.h"
#include "settings/settings.h"
#include "support/output.h"
#include "support/text.h"

namespace {

struct OptionRow {
    const char* name;
    int has_arg;
    int letter;
    const char* argument_name;
    // Leading tabs here line up the help column, on top of the one tab the usage format adds after
    // the argument name.
    const char* help;
};

// In the order of the usage text.
constexpr OptionRow option_rows[] = {
    {"monitor", required_argument, 'm', "string", "\tthe directory to be monitored"},
    {"ignore", required_argument, 'i', "string", "\tFile(s) that will not be removed, without path"},
    {"reserved_space", required_argument, 'r', "num", "reserved space (MB), default 128MB"},
    {"config", required_argument, 'c', "string",
     "\tthe path of the configuration file, default \"/etc/roomwarden.conf\""},
    {"help", no_argument, 'h', "", "\t\tshow help"},
};

constexpr const char* short_options = "m:i:r:n:c:h";

} // namespace

Verdict parse_command_line(int argc, char** argv)
{
    constexpr size_t row_count = sizeof option_rows / sizeof option_rows[0];
    // The extra element stays all zero, which getopt_long needs to find the end of the array.
    struct option long_options[row_count + 1] = {};
    for (size_t i = 0; i < row_count; ++i)
        long_options[i] = {option_rows[i].name, option_rows[i].has_arg, nullptr, option_rows[i].letter};

    // Failures are noted, not returned at once, so later options still take effect: "-r x -m /a"
    // sets monitor_dir and yields usage.
    bool usage = false;
    bool ignore_failed = false;
    optind = 0; // 0 also resets getopt's inner state, so a second parse starts clean
    int option;
    while ((option = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        settings.options_given = true;
        switch (option) {
        case 'm':
            if (!optarg)
                usage = true;
            else
                copy_cut(settings.monitor_dir, sizeof settings.monitor_dir, optarg);
            break;
        case 'i':
            if (!optarg)
                usage = true;
            else if (add_ignore_iterm(optarg) != 0)
                ignore_failed = true;
            break;
        case 'r':
            // No sign and no leading blank: the reserve must start with a digit.
            if (!optarg || !isdigit(static_cast<unsigned char>(optarg[0])))
                usage = true;
            else
                settings.reserve_mb = low_32_bits_of(optarg);
            break;
        case 'c':
            if (!optarg)
                usage = true;
            else
                copy_cut(settings.config_path, sizeof settings.config_path, optarg);
            break;
        // Takes 'h' as well as the '?' getopt_long returns for an unknown option or a missing
        // argument, so asking for help also ends in the usage verdict.
        default:
            usage = true;
            break;
        }
    }
    if (usage)
        return Verdict::usage;
    return ignore_failed ? Verdict::ignore_list_failure : Verdict::run;
}

void print_usage()
{
    say("Usage: roomwarden [options]\n");
    say("options:\n");
    for (const OptionRow& row : option_rows) {
        // Three blanks, as wide as "-m ", keep the long names aligned in a row without a letter.
        char letter[8] = "   ";
        if (isalpha(row.letter))
            snprintf(letter, sizeof letter, "-%c ", row.letter);
        char argument[32] = "";
        if (row.argument_name[0] != '\0')
            snprintf(argument, sizeof argument, " [%s]", row.argument_name);
        say("%s--%s%s\t%s\n", letter, row.name, argument, row.help);
    }
    say("e.g. roomwarden -m /storage/sda1 -i event,test.txt -c /etc/roomwarden.conf -r 128\n");
}
