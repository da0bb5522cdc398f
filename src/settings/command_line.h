#pragma once

enum class Verdict {
    run,
    usage,
    ignore_list_failure,
};

// Parses the options into the settings (each option overrides what the
// configuration file gave; -i replaces the list). Sets options_given as soon
// as any option is seen. Parsing always runs to the end. Returns usage when
// any option called for it, else ignore_list_failure when an -i failed,
// else run.
Verdict parse_command_line(int argc, char** argv);

// Prints the usage text to standard output.
void print_usage();
