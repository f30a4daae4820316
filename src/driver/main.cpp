// trelm: HPP extract utility.
#include "extract.hpp"
#include "os.hpp"

#include <cstdio>

int main(int argc, char **argv)
{
    prepare_process();
    argv = program_arguments(argc, argv);
    if (argc < 2) {
        std::fputs("usage: trelm <filename> <filename>....\n", stderr);
        return 1;
    }
    // stdout to a pipe is fully buffered: without the flush the banner would
    // follow the reports when both go to the same pipe.  A banner that cannot
    // be written is no reason to leave the files undone.
    std::fputs("TRELM : HPP Extract utility version 1.00\n", stdout);
    std::fflush(stdout);
    failure_count = 0;
    start_run(argc - 1, argv + 1);
    for (int i = 1; i < argc; ++i)
        extract_section(argv[i]);
    finish_run();
    // Only the low eight bits reach the caller: 256 failures must not read as 0.
    const int status_max = 255;
    return failure_count > status_max ? status_max : failure_count;
}
