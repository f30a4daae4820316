// libFuzzer target: runs extract_section on a random source, beside a random
// existing header, in a directory of its own, and checks the outcome against
// the section rule as a reader of the README would apply it by hand.
//
// Input layout: byte 0 picks the existing header, bytes 1 and 2 are its
// parameter, the rest is the source.
//   kind 0: no header;
//   kind 1: a header already equal to the section (it must stay untouched);
//   kind 2: a header of the next parameter bytes of the input;
//   kind 3: the section with one byte changed or one appended, at the
//           position given by the parameter (a near miss).
#include "extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static const char source_file[] = "s.cpp";
static const char header_file[] = "s.HPP";

enum model_result { model_section, model_no_start, model_no_end };

// The section rule on its own: pieces of at most piece_max bytes that end at a line
// end; the section is the pieces strictly between the first piece holding
// the start marker and the next piece holding the end marker.
static model_result model_section_of(const std::string &source, std::string &section)
{
    bool open = false;
    std::size_t first = 0;
    std::size_t at = 0;
    while (at < source.size()) {
        std::size_t length = 0;
        while (length < piece_max && at + length < source.size()) {
            ++length;
            if (source[at + length - 1] == '\n')
                break;
        }
        std::string piece = source.substr(at, length);
        if (!open && piece.find("$HPP:Start") != std::string::npos) {
            open = true;
            first = at + length;
        } else if (open && piece.find("$HPP:End") != std::string::npos) {
            section = source.substr(first, at - first);
            return model_section;
        }
        at += length;
    }
    return open ? model_no_end : model_no_start;
}

// Every input runs in this directory.  The fuzzer's own files stay where it
// was started: relative corpus names are read before the first input, and
// crash reports, written while an input runs, get that directory as prefix.
static char work_dir[] = "/tmp/trelm-fuzz-XXXXXX";
static int start_dir = -1;
static std::string artifact_prefix;

[[noreturn]] static void mismatch(const char *what)
{
    std::fprintf(stderr, "trelm_fuzz: %s (its files are in %s)\n", what, work_dir);
    std::abort();
}

static void write_file(const char *name, const std::string &bytes)
{
    std::FILE *f = std::fopen(name, "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
        mismatch("cannot write the input files");
}

static bool read_file(const char *name, std::string &bytes)
{
    std::FILE *f = std::fopen(name, "rb");
    if (!f)
        return false;
    bytes.clear();
    char block[4096];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0)
        bytes.append(block, n);
    std::fclose(f);
    return true;
}

static bool same_identity(const struct stat &a, const struct stat &b)
{
    return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

static void remove_work_dir()
{
    if (chdir(work_dir) == 0) {
        unlink(source_file);
        unlink(header_file);
        unlink(scratch_name);
    }
    rmdir(work_dir);
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char *here = getcwd(nullptr, 0);
    if (start_dir < 0 || !here || !mkdtemp(work_dir))
        mismatch("cannot make a working directory");
    std::atexit(remove_work_dir);
    artifact_prefix = std::string("-artifact_prefix=") + here + "/";
    std::free(here);
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0)
            return 0;
    static std::vector<char *> args;
    args.assign(*argv, *argv + *argc);
    args.push_back(&artifact_prefix[0]);
    args.push_back(nullptr);
    *argv = args.data();
    ++*argc;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    unsigned kind = data[0] % 4;
    std::size_t parameter = data[1] | static_cast<std::size_t>(data[2]) << 8;
    const char *rest = reinterpret_cast<const char *>(data + 3);
    std::string source(rest, size - 3);
    std::string old_header;
    if (kind == 2) {
        std::size_t length = parameter < source.size() ? parameter : source.size();
        old_header = source.substr(0, length);
        source.erase(0, length);
    }

    std::string section;
    model_result expected = model_section_of(source, section);
    bool have_header = kind != 0;
    if (kind == 1) {
        old_header = expected == model_section ? section : "int stale;\n";
    } else if (kind == 3) {
        old_header = section;
        std::size_t at = parameter % (old_header.size() + 1);
        if (at < old_header.size())
            old_header[at] = static_cast<char>(old_header[at] ^ 1);
        else
            old_header.push_back('\n');
    }

    if (chdir(work_dir) != 0)
        mismatch("cannot enter the working directory");
    unlink(header_file);
    write_file(source_file, source);
    struct stat before;
    if (have_header) {
        write_file(header_file, old_header);
        if (stat(header_file, &before) != 0)
            mismatch("cannot stat the header just written");
    }

    // The reports are part of the outcome: catch them instead of printing.
    char *report = nullptr;
    std::size_t report_size = 0;
    std::FILE *messages = open_memstream(&report, &report_size);
    if (!messages)
        mismatch("cannot catch the reports");
    std::FILE *real_stderr = stderr;
    stderr = messages;
    failure_count = 0;
    extract_section(source_file);
    finish_run();
    stderr = real_stderr;
    std::fclose(messages);
    std::string reports(report, report_size);
    std::free(report);

    if (failure_count != 0)
        mismatch("a failure was counted");
    const char *expected_report =
        expected == model_no_start ? "No HPP section found in file \"s.cpp\"\n"
        : expected == model_no_end ? "No $HPP:End section found in file \"s.cpp\"\n"
                                   : "";
    if (reports != expected_report)
        mismatch("the report differs from the section rule");
    if (access(scratch_name, F_OK) == 0)
        mismatch("the scratch file was left behind");

    std::string header;
    bool header_exists = read_file(header_file, header);
    struct stat after;
    bool untouched = header_exists && have_header && stat(header_file, &after) == 0 &&
                     same_identity(before, after);
    if (expected == model_section) {
        if (!header_exists || header != section)
            mismatch("the header is not the section");
        if (have_header && old_header == section && !untouched)
            mismatch("an equal header was rewritten");
    } else if (have_header ? !untouched || header != old_header : header_exists) {
        mismatch("a header was written for a source without a closed section");
    }
    if (fchdir(start_dir) != 0)
        mismatch("cannot return to the starting directory");
    return 0;
}
