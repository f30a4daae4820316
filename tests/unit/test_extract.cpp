#include "extract.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

// The cases every copy of the rule is run against (tests/header_names.txt).
static std::vector<std::pair<std::string, std::string>> shared_header_names()
{
    std::vector<std::pair<std::string, std::string>> cases;
    std::FILE *table = std::fopen(TRELM_HEADER_NAMES, "rb");
    if (!table)
        return cases;
    char line[1024];
    while (std::fgets(line, sizeof line, table)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        std::string::size_type tab = text.find('\t');
        if (text.empty() || text[0] == '#' || tab == std::string::npos)
            continue;
        cases.emplace_back(text.substr(0, tab), text.substr(tab + 1));
    }
    std::fclose(table);
    return cases;
}

TEST(HeaderName, FollowsTheSharedTable)
{
    auto cases = shared_header_names();
    ASSERT_FALSE(cases.empty()) << "no cases in " << TRELM_HEADER_NAMES;
    for (auto &c : cases)
        EXPECT_EQ(header_name_for(c.first), c.second) << c.first;
}

TEST(HeaderName, TakesThePlatformsSeparators)
{
    const char *cases[][2] = {
        {"/abs/x.y/io.cpp", "/abs/x.y/io.HPP"},
        {"../io", "../io.HPP"},
#ifdef _WIN32
        {"src\\io.cpp", "src\\io.HPP"},
        {"..\\io", "..\\io.HPP"},
        {"c:io", "c:io.HPP"},
        {"d.x:io", "d.x:io.HPP"},
#else
        {"src\\io.cpp", "src\\io.HPP"},         {"..\\io", "..HPP"},    {"c:io", "c:io.HPP"},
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
    // The lines with a zero byte need their explicit length of 11: the literal alone would end at
    // that byte.
    struct {
        std::string line;
        bool found;
    } cases[] = {
        {"$HPP:Start\n", true},
        {"// $HPP:Start */\n", true},
        {"$HPP:Started", true},
        {"$$HPP:Start", true},
        {"$hpp:start\n", false},
        {"$HPP:Star\n", false},
        {"$HPP:Star", false},
        {"", false},
        {std::string("\0$HPP:Start", 11), true},
        {std::string("$HPP:\0Start", 11), false},
    };
    for (auto &c : cases)
        EXPECT_EQ(line_contains(c.line.data(), c.line.size(), "$HPP:Start"), c.found) << c.line;
}

TEST(LineContains, LooksOnlyAtTheGivenLength)
{
    const char text[] = "abc $HPP:End";
    // sizeof counts the closing zero, so the first call passes all 12 characters and the second
    // 11, without the d.
    EXPECT_EQ(line_contains(text, sizeof text - 1, "$HPP:End"), true);
    EXPECT_EQ(line_contains(text, sizeof text - 2, "$HPP:End"), false);
}

// The section rule taken piece by piece, as a reference for block_scan: the
// pieces strictly between the first piece holding the start marker and the
// next piece holding the end marker.  False when no section is closed.
static bool section_piece_by_piece(const std::string &text, std::string &section)
{
    section.clear();
    bool open = false;
    std::size_t line = 0;
    while (line < text.size()) {
        std::size_t eol = text.find('\n', line);
        std::size_t line_end = eol == std::string::npos ? text.size() : eol + 1;
        // Cuts start afresh at each line. A marker lying across a cut is whole in neither piece,
        // so it does not count.
        for (std::size_t at = line; at < line_end; at += piece_max) {
            std::string piece = text.substr(at, std::min(piece_max, line_end - at));
            // The piece that opens the section is not searched for the end marker: "$HPP:Start
            // $HPP:End\nA\n$HPP:End\n" gives "A\n". Once open, another start marker is ordinary
            // content.
            if (!open) {
                open = piece.find("$HPP:Start") != std::string::npos;
            } else if (piece.find("$HPP:End") != std::string::npos) {
                return true;
            } else {
                section += piece;
            }
        }
        line = line_end;
    }
    return false;
}

// Feeds `text` to block_scan `step` bytes at a time, as the source reader
// does.
static bool section_by_blocks(const std::string &text, std::size_t step, std::string &section)
{
    section.clear();
    std::vector<char> buffer(piece_max + step);
    block_scan scan(buffer.data(), step);
    std::size_t next = 0;
    for (;;) {
        std::size_t got = std::min(step, text.size() - next);
        text.copy(scan.refill(), got, next);
        next += got;
        bool more = scan.scan(got);
        EXPECT_LE(scan.section(), scan.block() + scan.size());
        EXPECT_LE(scan.section() + scan.section_size(), scan.block() + scan.size());
        EXPECT_EQ(text.substr(static_cast<std::size_t>(scan.section_offset()), scan.section_size()),
                  std::string(scan.section(), scan.section_size()));
        section.append(scan.section(), scan.section_size());
        if (!more)
            return scan.state() == section_closed;
        EXPECT_LT(scan.size() - scan.done(), piece_max) << "carried more than a piece";
    }
}

TEST(ScanBlock, CutsTheSectionLikePieceByPieceWhateverTheBlocks)
{
    // Sized to shift markers about a piece's end: 501 letters and the ten-byte start marker make
    // 511 bytes, one more x makes 512.
    std::string x501(501, 'x'), y505(505, 'y'), y511(511, 'y'), z1500(1500, 'z');
    std::vector<std::string> texts = {
        "",
        "$HPP:Start\n$HPP:End\n",
        "a\n$HPP:Start\nint a;\n$HPP:End\nafter\n",
        "x /* $HPP:Start */ y\nA\n  // $HPP:End zz\n",
        "$HPP:End\n$HPP:Start\nA\n$HPP:End\n",
        "$HPP:Start $HPP:End\nA\n$HPP:End\n",
        "$HPP:Start\nA\n$HPP:Start\nB\n$HPP:End\n$HPP:Start\nC\n$HPP:End\n",
        "$HPP:Start\nA\n$HPP:End",
        "$HPP:Start\nA",
        "x\n$HPP:Start",
        "$$HPP:Start\n$HPP:$HPP:End\n",
        std::string("\0$HPP:Start\nA\0B\n\0$HPP:End\n", 26),
        x501 + "$HPP:Start\nA\n$HPP:End\n",
        x501 + "x$HPP:Start\nA\n$HPP:End\n",
        "$HPP:Start\nA\n" + y505 + "$HPP:End\nB\n$HPP:End\n",
        "$HPP:Start\nA\n" + y511 + "$HPP:End\nB\n",
        "$HPP:Start\n" + z1500 + "\n" + z1500 + "$HPP:End" + z1500 + "\n$HPP:End\n",
        "$HPP:Start\n" + y511 + y511 + "\n" + x501 + "$HPP:End\n",
        "$HPP:Start\n" + y505 + "$HPP:End" + x501 + "$HPP:End\nB\n",
        x501 + "xxx$HPP:Start" + x501 + "$HPP:Start\nA\n$HPP:End\n",
    };
    // Random sources built from markers, halves of markers, line ends and
    // runs of letters, so that markers fall at every place in pieces and
    // blocks.
    const char *parts[] = {"$HPP:Start", "$HPP:End", "$HPP:", "Start", "End",
                           "\n",         "$",        "ab",    "\r\n"};
    unsigned random_state = 12345;
    auto next_random = [&random_state](unsigned range) {
        // The fixed seed and wrapping unsigned arithmetic give the same texts on each run; the
        // high bits are taken because the low ones repeat soon.
        random_state = random_state * 1103515245u + 12345u;
        return (random_state >> 16) % range;
    };
    for (int i = 0; i < 400; ++i) {
        std::string text;
        std::size_t length = 200 + next_random(3000);
        while (text.size() < length) {
            unsigned pick = next_random(20);
            // 0 to 8 index the nine parts, 9 and 10 add a run of up to 1099 letters, 11 to 19 a
            // line of up to 59.
            if (pick < 9)
                text += parts[pick];
            else if (pick < 11)
                text += std::string(next_random(1100), 'q');
            else
                text += std::string(next_random(60), 'w') + "\n";
        }
        texts.push_back(text);
    }
    for (const std::string &text : texts) {
        std::string expected;
        bool closed = section_piece_by_piece(text, expected);
        for (std::size_t step : {1, 2, 7, 10, 100, 509, 510, 511, 512, 1000, 1 << 20}) {
            std::string section;
            EXPECT_EQ(section_by_blocks(text, step, section), closed) << step << ": " << text;
            // With no section closed, expected may still hold the pieces gathered so far, so it is
            // not compared.
            if (closed) {
                EXPECT_EQ(section, expected) << step << ": " << text;
            }
        }
    }
}

static std::string contents_of(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a test in a folder of its own, made afresh, as the current directory.
class in_fresh_folder
{
  public:
    // Made with a name no other test process has taken: the unit tests run
    // at the same time, one process each.
    in_fresh_folder()
    {
        std::random_device random;
        do
            folder_ = std::filesystem::temp_directory_path() /
                      ("trelm-unit-" + std::to_string(random()) + "-" +
                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        while (!std::filesystem::create_directory(folder_));
        std::filesystem::current_path(folder_);
    }
    in_fresh_folder(const in_fresh_folder &) = delete;
    in_fresh_folder &operator=(const in_fresh_folder &) = delete;
    ~in_fresh_folder()
    {
        std::filesystem::current_path(before_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

  private:
    std::filesystem::path before_ = std::filesystem::current_path();
    std::filesystem::path folder_;
};

static void put(const char *name, const std::string &bytes)
{
    std::ofstream(name, std::ios::binary) << bytes;
}

// A commit without a scratch file is the caller's mistake: an assert says
// so where asserts are on, and either way no file at trelm's names or at
// the header's is touched.
TEST(CommitScratch, WithoutAScratchFileTouchesNothing)
{
    in_fresh_folder folder;
    put(scratch_name, "another run's\n");
    put("a.HPP", "old\n");
    commit_outcome outcome = commit_outcome::committed;
    EXPECT_DEBUG_DEATH(outcome = commit_scratch(scratch_file(), "a.HPP"),
                       "commit_scratch without a scratch file");
#ifdef NDEBUG
    EXPECT_EQ(outcome, commit_outcome::header_kept);
#endif
    EXPECT_EQ(contents_of(scratch_name), "another run's\n");
    EXPECT_EQ(contents_of("a.HPP"), "old\n");
}

// The scratch file kept from an unchanged header, whose name was removed
// before the next file, is made anew before that file's header is
// replaced: the run does not fail for it, and leaves no scratch file.
TEST(ExtractSection, MakesTheKeptScratchFileAnewWhereItsNameWasLost)
{
#ifdef _WIN32
    GTEST_SKIP() << "a file removed while open keeps its name on Windows until it is closed";
#endif
    in_fresh_folder folder;
    put("a.cpp", "$HPP:Start\nint a;\n$HPP:End\n");
    put("a.HPP", "int a;\n");
    put("b.cpp", "$HPP:Start\nint b;\n$HPP:End\n");
    put("b.HPP", "old\n");
    char a[] = "a.cpp";
    char b[] = "b.cpp";
    char *arguments[] = {a, b};
    failure_count = 0;
    start_run(2, arguments);
    extract_section(a);
    ASSERT_TRUE(std::filesystem::exists(scratch_name)) << "no scratch file kept";
    std::filesystem::remove(scratch_name);
    extract_section(b);
    finish_run();
    EXPECT_EQ(failure_count, 0);
    EXPECT_EQ(contents_of("b.HPP"), "int b;\n");
    EXPECT_FALSE(std::filesystem::exists(scratch_name));
}
