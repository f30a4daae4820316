#include "files.hpp"
#include "verdict.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A name may hold a quote, a line end or another name: each report is
// still found whole, with the file it names.
TEST(ReadReports, FindsEachReportWithItsFile)
{
    // Order matters, since the expected results are indexes into this list. The first name is the
    // start of the second, so ending a name at its first quote would pick 0 where 1 is right.
    std::vector<std::string> files = {"a.c", "a.c\" x", "b\n.c", ""};
    struct {
        const char *what;
        std::string errors;
        std::vector<report_kind> kinds;
        // -1 means no listed file: the report names none, as with the temp file, or names one
        // outside the list, as with c.c. The empty name is a real entry and gives 3.
        std::vector<int> named;
    } cases[] = {
        {"nothing", "", {}, {}},
        {"one", "Can't open file \"a.c\"\n", {report_cannot_open}, {0}},
        {"a name holding a quote", "Can't open file \"a.c\" x\"\n", {report_cannot_open}, {1}},
        {"a name holding a line end",
         "No HPP section found in file \"b\n.c\"\nCan't create temp file\n",
         {report_no_section, report_cannot_create_scratch},
         {2, -1}},
        {"an empty name", "Can't read file \"\"\n", {report_cannot_read}, {3}},
        {"another file", "Can't open file \"c.c\"\n", {report_kinds}, {-1}},
        {"text trelm never writes, then a report",
         "oops\nNo $HPP:End section found in file \"a.c\"\n",
         {report_kinds, report_unclosed_section},
         {-1, 0}},
        {"a report cut short", "Can't open file \"a.c\"", {report_kinds}, {-1}},
    };
    for (auto &c : cases) {
        std::vector<report_piece> pieces = read_reports(c.errors, files);
        std::vector<report_kind> kinds;
        std::vector<int> named;
        std::string joined;
        for (auto &p : pieces) {
            kinds.push_back(p.kind);
            named.push_back(p.file);
            joined += p.text;
        }
        EXPECT_EQ(kinds, c.kinds) << c.what;
        EXPECT_EQ(named, c.named) << c.what;
        // The pieces joined in order must give back the whole input, so unrecognised text and line
        // ends may not be dropped.
        EXPECT_EQ(joined, c.errors) << c.what;
    }
}

// A report that names no file is about the one file it can only be about,
// by the order of trelm's reports; when more than one is left, none.
TEST(ReadReports, FindsTheFileOfAReportThatNamesNone)
{
    const std::string create = "Can't create temp file\n";
    const std::string write = "Can't write temp file\n";
    const std::string open_a = "Can't open file \"a.c\"\n";
    const std::string open_c = "Can't open file \"c.c\"\n";
    std::vector<std::string> three = {"a.c", "b.c", "c.c"};
    struct {
        const char *what;
        std::vector<std::string> files;
        std::string errors;
        std::vector<int> about;
    } cases[] = {
        {"one file", {"a.c"}, create, {0}},
        {"one for each file", three, create + create + create, {0, 1, 2}},
        {"between two named", three, open_a + create + open_c, {0, 1, 2}},
        {"after the last named", three, open_a + create + create, {0, 1, 2}},
        {"two files it may be about", three, open_a + create, {0, -1}},
        {"the scratch of the end", {"a.c"}, create + write, {0, -1}},
        {"the scratch of the end alone", {"a.c"}, write, {0}},
        {"after text trelm never writes", {"a.c"}, "oops\n" + create, {-1, -1}},
    };
    for (auto &c : cases) {
        std::vector<int> about;
        for (auto &p : read_reports(c.errors, c.files))
            about.push_back(p.about);
        EXPECT_EQ(about, c.about) << c.what;
    }
}

// Names of one file, told by what the file is, or its folder: equal keys;
// names of two, different keys.  Letter case is one file's on Windows.
TEST(FileKey, TellsFilesByWhatTheyAre)
{
    fs::path top =
        fs::temp_directory_path() /
        ("trelm-step-unit-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::error_code error;
    fs::remove_all(top, error);
    ASSERT_TRUE(fs::create_directories(top / "d" / "e"));
    std::FILE *made = std::fopen((top / "d" / "f").string().c_str(), "wb");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
    std::string d = (top / "d").u8string() + "/";
    struct {
        std::string a, b;
        bool one;
    } cases[] = {
        {d + "f", d + "e/../f", true},
        {d + "f", d + "./f", true},
        {d + "g", d + "e/../g", true},
        {d + "g", d + "f", false},
        {d + "f", d + "F", folded_name("a") == folded_name("A")},
        {d + "no/g", d + "no/./g", true},
    };
    for (auto &c : cases)
        EXPECT_EQ(file_key(c.a) == file_key(c.b), c.one) << c.a << " " << c.b;
    fs::remove_all(top, error);
}

// One case of letters where the file system ignores it, non-ASCII too.
TEST(FoldedName, IsThePlatformsCase)
{
#ifdef _WIN32
    EXPECT_EQ(folded_name("a\xc3\xa4.hpp"), folded_name("A\xc3\x84.HPP"));
    EXPECT_NE(folded_name("a.HPP"), folded_name("b.HPP"));
#else
    EXPECT_NE(folded_name("a\xc3\xa4.hpp"), folded_name("A\xc3\x84.HPP"));
    EXPECT_EQ(folded_name("a\xc3\xa4.hpp"), "a\xc3\xa4.hpp");
#endif
}

// (how trelm ended, what it reported) -> pass or fail, in a step that needs
// a section and in the pre-commit check, where a file may have none.
TEST(TrelmPassed, OneRuleForEveryStep)
{
    // Status is set apart from exited so that a killed run can carry status 0 and must still fail.
    auto ended = [](bool started, bool exited, int status) {
        trelm_run run;
        run.started = started;
        run.exited = exited;
        run.status = status;
        return run;
    };
    auto piece = [](report_kind kind) { return report_piece{kind, 0, "text"}; };
    struct {
        const char *what;
        trelm_run run;
        std::vector<report_piece> reports;
        bool passes;
        // Differs from passes in one row only: status 0 with a missing section as the sole report.
        // Adding an unclosed section or status 1 makes both false.
        bool passes_check;
    } cases[] = {
        {"clean", ended(true, true, 0), {}, true, true},
        {"not started", ended(false, false, 0), {}, false, false},
        {"killed", ended(true, false, 0), {}, false, false},
        {"status 1, no report", ended(true, true, 1), {}, false, false},
        {"status 255", ended(true, true, 255), {}, false, false},
        {"no section", ended(true, true, 0), {piece(report_no_section)}, false, true},
        {"unclosed", ended(true, true, 0), {piece(report_unclosed_section)}, false, false},
        {"no section and unclosed",
         ended(true, true, 0),
         {piece(report_no_section), piece(report_unclosed_section)},
         false,
         false},
        {"a failure", ended(true, true, 1), {piece(report_cannot_open)}, false, false},
        {"a failure with status 0",
         ended(true, true, 0),
         {piece(report_cannot_read)},
         false,
         false},
        {"unknown text", ended(true, true, 0), {piece(report_kinds)}, false, false},
        {"no section, status 1", ended(true, true, 1), {piece(report_no_section)}, false, false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(trelm_passed(c.run, c.reports, false), c.passes) << c.what;
        EXPECT_EQ(trelm_passed(c.run, c.reports, true), c.passes_check) << c.what;
    }
}

// The runs of one step: every source in one of them, in order, and no run
// past the room of a command line, but for a source that alone is.
TEST(SplitRuns, EachRunFitsOnACommandLine)
{
    const std::string trelm = "trelm";
    const std::size_t room = command_line_room(trelm);
    ASSERT_GT(room, 1000u);
    auto named = [](std::size_t count, std::size_t length) {
        std::vector<step_source> sources(count);
        for (std::size_t i = 0; i < count; ++i)
            sources[i].given = std::string(length, 'n') + std::to_string(i) + ".c";
        return sources;
    };
    struct {
        const char *what;
        std::vector<step_source> sources;
        bool one_run;
    } cases[] = {
        {"none", {}, true},
        {"a few", named(3, 10), true},
        {"past the room", named(room / 100 * 3, 100), false},
        {"each alone too long", named(3, room), false},
    };
    for (auto &c : cases) {
        std::vector<std::size_t> ends = split_runs(trelm, c.sources);
        std::size_t first = 0;
        for (std::size_t end : ends) {
            EXPECT_GT(end, first) << c.what;
            std::size_t used = 0;
            for (std::size_t i = first; i < end; ++i)
                used += argument_size(c.sources[i].given);
            EXPECT_TRUE(used <= room || end == first + 1) << c.what;
            first = end;
        }
        EXPECT_EQ(first, c.sources.size()) << c.what;
        EXPECT_EQ(ends.size() <= 1, c.one_run) << c.what;
    }
}
