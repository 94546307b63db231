// The one reader of dependency texts, on the shapes that told the old
// readers apart (nested and stray brackets).
#include <gtest/gtest.h>

#include "frame/depends.h"

TEST(DependNames, Table)
{
    struct Case {
        const char* text;
        std::vector<std::string> names;
        bool wellFormed;
    } cases[] = {
        {"", {}, true},
        {"no brackets", {}, true},
        {"[Backup][Scan]", {"Backup", "Scan"}, true},
        {"after [Backup] and [Scan]", {"Backup", "Scan"}, true},
        {"[]", {""}, true},
        {"[a[b]", {"a[b"}, true},
        {"[a[b]c]", {"a[b", }, true},
        {"x]y[z]", {"z"}, true},
        {"[a]]", {"a"}, true},
        {"[Backup", {}, false},
        {"[A][B", {"A"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        EXPECT_EQ(evs::dependNames(c.text, names), c.wellFormed) << c.text;
        EXPECT_EQ(names, c.names) << c.text;
    }
    // A visitor that answers false stops the walk there.
    std::vector<std::string> seen;
    EXPECT_EQ(evs::walkDependNames("[A][B][C]",
                                   [&](std::string_view name) {
                                       seen.emplace_back(name);
                                       return name != "B";
                                   }),
              evs::DependWalk::Stopped);
    EXPECT_EQ(seen, (std::vector<std::string>{"A", "B"}));
}
