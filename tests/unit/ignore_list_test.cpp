#include "settings/ignore_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "unit_support.h"

namespace {

using unit::ignore_names;
using Names = std::vector<std::string>;

class IgnoreListTest : public unit::SettingsTest {};

struct ParseCase {
    const char* text;
    Names names;
};

const ParseCase parse_cases[] = {
    {" event , test.txt ,,", {"event", "test.txt"}},
    {"a b,c", {"a b", "c"}},
    {"single", {"single"}},
    {",,a,,b,,", {"a", "b"}},
    {"\tx\t,\ny\r\n", {"x", "y"}},
    {"", {}},
    {" , ,", {}},
};

TEST_F(IgnoreListTest, SplitsAtCommasAndTrimsEachName)
{
    for (const ParseCase& c : parse_cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        ASSERT_EQ(add_ignore_iterm(c.text), 0);
        EXPECT_TRUE(settings.ignore_list.present);
        EXPECT_EQ(ignore_names(), c.names);
    }
}

TEST_F(IgnoreListTest, MatchesWholeNamesCaseSensitively)
{
    ASSERT_EQ(add_ignore_iterm("Event,test.txt,a b"), 0);

    const struct {
        const char* name;
        bool ignored;
    } lookups[] = {
        {"Event", true},        {"event", false},    {"EVENT", false},
        {"test.txt", true},     {"test", false},     {"test.txt.bak", false},
        {"xtest.txt", false},   {"a b", true},       {"a", false},
        {"", false},
    };
    for (const auto& lookup : lookups) {
        EXPECT_EQ(is_ignored(lookup.name), lookup.ignored) << "name \"" << lookup.name << "\"";
    }
}

TEST_F(IgnoreListTest, AbsentOrEmptyListIgnoresNothing)
{
    EXPECT_FALSE(settings.ignore_list.present);
    EXPECT_FALSE(is_ignored("event"));
    EXPECT_FALSE(is_ignored(""));

    ASSERT_EQ(add_ignore_iterm(" , "), 0);
    EXPECT_TRUE(settings.ignore_list.present);
    EXPECT_FALSE(is_ignored(""));
    EXPECT_FALSE(is_ignored(" "));
}

TEST_F(IgnoreListTest, NewTextReplacesTheWholeList)
{
    ASSERT_EQ(add_ignore_iterm("a,b"), 0);
    ASSERT_EQ(add_ignore_iterm("c"), 0);

    EXPECT_EQ(ignore_names(), Names{"c"});
    EXPECT_FALSE(is_ignored("a"));
    EXPECT_FALSE(is_ignored("b"));
    EXPECT_TRUE(is_ignored("c"));
}

TEST_F(IgnoreListTest, ReleaseMakesTheListAbsent)
{
    ASSERT_EQ(add_ignore_iterm("a,b"), 0);

    release_ignore_list();

    EXPECT_FALSE(settings.ignore_list.present);
    EXPECT_EQ(settings.ignore_list.count, 0u);
    EXPECT_FALSE(is_ignored("a"));
}

} // namespace
