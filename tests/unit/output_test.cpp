/*
 * Checks the output helpers: Printable() rewrites control bytes so that a file name stays on one
 * line, and say() formats like printf and must lose nothing.
 */
#include "support/output.h"

#include <string>

#include <gtest/gtest.h>

#include "unit_support.h"

namespace {

TEST(PrintableTest, ControlBytesAreEscapedAndNothingElse)
{
    // A newline, byte 10, becomes a backslash, x and two lower-case hex digits: \x0a.
    const struct {
        const char* text;
        const char* printed;
    } cases[] = {
        {"clip-0001.mp4", "clip-0001.mp4"},
        {"", ""},
        {"new\nline", "new\\x0aline"},
        {"\ttab", "\\x09tab"},
        {"bell\x07", "bell\\x07"},
        {"del\x7f", "del\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"x\nFree space is smaller than 5 MB, delete file /etc/passwd",
         "x\\x0aFree space is smaller than 5 MB, delete file /etc/passwd"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"}, // bytes above 0x7f as they are
        {"back\\slash", "back\\slash"},
        {" blank ", " blank "},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(Printable(c.text).c_str(), c.printed) << c.printed;
}

TEST(SayTest, WritesTheWholeTextAtOnce)
{
    // Long enough to overrun a 4096-byte buffer, so truncation would show.
    std::string long_name(6000, 'n');
    std::string printed = unit::capture_stdout([&] {
        say("no line end");
        say(" %s|%d\n", long_name.c_str(), 7);
    });
    EXPECT_EQ(printed, "no line end " + long_name + "|7\n");
}

} // namespace
