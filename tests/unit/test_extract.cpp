/*
 * Checks how a header is named after its source, how a marker is found, and how scan_block cuts
 * out the section. For the cutting, section_piece_by_piece works on the whole text and sets the
 * expected result, while section_by_blocks feeds the same text to scan_block in blocks of many
 * sizes. Both must agree on whether a section is closed and, if so, on its bytes.
 */
#include "extract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// Only a dot after the last separator counts, even a leading one. A backslash separates only on
// Windows: elsewhere the last dot of ..\io is its second character, and replacing from there gives
// ..HPP.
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

// The section rule taken piece by piece, as a reference for scan_block: the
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

// Feeds `text` to scan_block `step` bytes at a time, carrying the unfinished
// piece over as the source reader does.
static bool section_by_blocks(const std::string &text, std::size_t step, std::string &section)
{
    section.clear();
    std::string buffer;
    std::size_t next = 0;
    scan_state state = before_section;
    for (;;) {
        // Past the end of the text got is 0, which tells scan_block that the carried piece is the
        // last; step must therefore not be 0.
        std::size_t got = std::min(step, text.size() - next);
        buffer += text.substr(next, got);
        next += got;
        // Neither has a starting value: scan_block must set both on every call, equal when it has
        // no section bytes to give.
        std::size_t begin, end;
        std::size_t done = scan_block(buffer.data(), buffer.size(), got == 0, state, begin, end);
        EXPECT_LE(begin, end);
        EXPECT_LE(end, buffer.size());
        section += buffer.substr(begin, end - begin);
        if (got == 0 || state == section_closed)
            return state == section_closed;
        // The source reader's buffer has room for piece_max bytes beside a block, so it counts on
        // this limit.
        EXPECT_LT(buffer.size() - done, piece_max) << "carried more than a piece";
        buffer.erase(0, done);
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
