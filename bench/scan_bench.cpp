// How fast the scanner goes through sources held in memory, in bytes per
// second: `scan_block` over a whole source at once, and block by block
// through `block_scan` the way trelm reads a file, with the copy into the
// line buffer that a read makes.
#include "extract.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

static const std::size_t source_size = 64 * 1024 * 1024;

// A source of about source_size bytes whose section is made of `line`.
static std::string source_of(const std::string &line)
{
    std::string text = "#include <stdio.h>\n/* $HPP:Start\n";
    text.reserve(source_size + line.size() + 64);
    while (text.size() < source_size)
        text += line;
    text += "$HPP:End */\nint main(void) { return 0; }\n";
    return text;
}

static const std::string declarations =
    source_of("int function_0000001(const char *name, unsigned long size);                     \n");
static const std::string dollars =
    source_of("echo \"$HOME\" \"$PATH\" $HPP $HPP:Sta $HPP:En $1 $2\n");
static const std::string long_lines = source_of(std::string(4000, 'x') + "\n");
static const std::string one_line = source_of(std::string(1 << 20, 'x'));

static void whole(benchmark::State &state, const std::string &text)
{
    for (auto _ : state) {
        scan_state scan = before_section;
        std::size_t begin, end;
        scan_block(text.data(), text.size(), true, scan, begin, end);
        benchmark::DoNotOptimize(end - begin);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

static void by_blocks(benchmark::State &state, const std::string &text)
{
    for (auto _ : state) {
        block_scan scan(line_buffer, block_size);
        std::size_t next = 0, copied = 0;
        for (;;) {
            std::size_t got = std::min(block_size, text.size() - next);
            std::memcpy(scan.refill(), text.data() + next, got);
            next += got;
            bool more = scan.scan(got);
            copied += scan.section_size();
            if (!more)
                break;
        }
        benchmark::DoNotOptimize(copied);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(whole, declarations, declarations);
BENCHMARK_CAPTURE(whole, dollar_signs, dollars);
BENCHMARK_CAPTURE(whole, long_lines, long_lines);
BENCHMARK_CAPTURE(whole, one_line, one_line);
BENCHMARK_CAPTURE(by_blocks, declarations, declarations);
BENCHMARK_CAPTURE(by_blocks, dollar_signs, dollars);
BENCHMARK_CAPTURE(by_blocks, long_lines, long_lines);
BENCHMARK_CAPTURE(by_blocks, one_line, one_line);

BENCHMARK_MAIN();
