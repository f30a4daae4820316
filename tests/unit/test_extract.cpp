#include "extract.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(HeaderName, ReplacesTheLastExtensionOfTheFileName)
{
    const char *cases[][2] = {
        {"io.cpp", "io.HPP"},
        {"io", "io.HPP"},
        {"io.tar.c", "io.tar.HPP"},
        {"IO.Cpp", "IO.HPP"},
        {"src/io.cpp", "src/io.HPP"},
        {"../io", "../io.HPP"},
        {"./io", "./io.HPP"},
        {"dir.v2/io", "dir.v2/io.HPP"},
        {"dir.v2/io.c", "dir.v2/io.HPP"},
        {".profile", ".HPP"},
        {"io.", "io.HPP"},
        {"/abs/x.y/io.cpp", "/abs/x.y/io.HPP"},
#ifdef _WIN32
        {"src\\io.cpp", "src\\io.HPP"},
        {"..\\io", "..\\io.HPP"},
        {"c:io", "c:io.HPP"},
        {"d.x:io", "d.x:io.HPP"},
#else
        {"src\\io.cpp", "src\\io.HPP"},
        {"..\\io", "..HPP"},
        {"c:io", "c:io.HPP"},
#endif
    };
    for (auto &c : cases)
        EXPECT_EQ(header_name_for(c[0]), c[1]) << c[0];
}

TEST(HeaderName, HasNoLengthLimit)
{
    std::string dir(300, 'd');
    std::string name(250, 'n');
    EXPECT_EQ(header_name_for(dir + "/" + name + ".cpp"), dir + "/" + name + ".HPP");
}

TEST(LineContains, FindsTheMarkerAnywhereWithCaseSignificant)
{
    struct {
        std::string line;
        int found;
    } cases[] = {
        {"$HPP:Start\n", -1},
        {"// $HPP:Start */\n", -1},
        {"$HPP:Started", -1},
        {"$$HPP:Start", -1},
        {"$hpp:start\n", 0},
        {"$HPP:Star\n", 0},
        {"$HPP:Star", 0},
        {"", 0},
        {std::string("\0$HPP:Start", 11), -1},
        {std::string("$HPP:\0Start", 11), 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(line_contains(c.line.data(), c.line.size(), "$HPP:Start"), c.found) << c.line;
}

TEST(LineContains, LooksOnlyAtTheGivenLength)
{
    const char text[] = "abc $HPP:End";
    EXPECT_EQ(line_contains(text, sizeof text - 1, "$HPP:End"), -1);
    EXPECT_EQ(line_contains(text, sizeof text - 2, "$HPP:End"), 0);
}
