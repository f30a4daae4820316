// trelm-adopt: moves a project's own headers into their sources, one
// reviewed step.  The plan is made first, from the files as they were read;
// the diff shows it, and --apply makes it under a record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// The exit status: everything taken was moved, something was named and
// left, or the run could not do what it was asked.
enum { adopt_done = 0, adopt_left = 1, adopt_failed = 2 };

// The permission bits of a file's mode, set-user-ID to sticky.
constexpr unsigned mode_bits = 07777;

// What a name leads to, as one look-up told it.
struct file_state {
    bool exists = false;
    bool regular = false;
    bool link = false;
    bool folder = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t links = 0;
    std::int64_t mtime_ns = 0;
    unsigned mode = 0;
};

// One #include line.
struct include_line {
    std::size_t line = 0;       // 0-based
    std::size_t name_begin = 0; // offset of the spelling's last part in the line
    std::size_t name_end = 0;
    bool angle = false;
    bool computed = false;
    std::string spelling; // between the quotes or the angle brackets
};

// A file of the tree, as it was read.
struct tree_file {
    std::string path; // from the current folder, with '/'
    std::string bytes;
    file_state state;
    std::vector<std::size_t> line_starts; // offset of each line
    std::vector<include_line> includes;
    bool header = false;
    bool source = false;
    bool built = false; // in the -p folder: the build's, read but never changed
};

// The include folders of one compile command, as absolute names.
struct include_context {
    std::vector<std::string> quote;  // -iquote
    std::vector<std::string> angle;  // -I, then -isystem, then -idirafter
    std::vector<std::string> forced; // the file names of -include and -imacros
    bool known = true;               // false: the folders are not known
};

inline bool operator==(const include_context &a, const include_context &b)
{
    return a.quote == b.quote && a.angle == b.angle && a.forced == b.forced && a.known == b.known;
}

// A header and the one source beside it of its stem.
struct pair_plan {
    std::size_t header = 0;
    std::size_t source = 0;
    std::string hpp_path; // the header trelm will make of the source
    bool installed = false;
    bool moved = false;
};

// One line replaced, or lines put before or after it.
struct line_edit {
    enum kind_t { replace, insert_before, insert_after } kind = replace;
    std::size_t line = 0;
    std::string text; // whole lines, line ends included
};

// One line of the diff: ' ' kept, '-' old, '+' new; its line end included.
struct diff_line {
    char kind = ' ';
    std::string text;
};

// A file the plan changes: its new bytes, or its removal, and the lines
// that show it.
struct file_change {
    std::size_t file = 0;
    bool remove = false;
    std::string new_bytes;
    std::vector<diff_line> lines;
};

// A build file of the tree: CMakeLists.txt, Makefile.am, meson.build,
// BUILD.bazel, BUILD, a Makefile.
struct build_file {
    std::string path;
    std::string bytes;
};

struct adopt_options {
    std::string build_dir;
    bool apply = false;
    bool forward = false;
    std::vector<std::string> paths;
};

struct adopt_run {
    adopt_options options;
    std::string top; // the current folder, absolute
    std::vector<tree_file> files;
    std::map<std::string, std::size_t> by_path;
    std::vector<std::string> links; // symbolic links of the tree with a C or C++ name
    std::vector<build_file> build_files;
    std::vector<std::vector<include_context>> contexts; // for each file
    std::vector<pair_plan> pairs;
    std::vector<file_change> changes; // sorted by path
    int status = adopt_done;
};

// Reports: one line on stderr, in the tool's words.  The compiler checks
// the calls as printf's, by MinGW's rules on Windows.
#ifdef __MINGW_PRINTF_FORMAT
#define ADOPT_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define ADOPT_PRINTF_FORMAT printf
#endif
void say(const char *format, ...) __attribute__((format(ADOPT_PRINTF_FORMAT, 1, 2)));

// tree.cpp: the files of the tree and where their includes lead.
[[nodiscard]] bool read_tree(adopt_run &run);
[[nodiscard]] bool read_compile_commands(adopt_run &run);
void spread_contexts(adopt_run &run);
// The file an include names in one context: the absolute name found, ""
// for none; `certain` false when the answer depends on folders not known.
// `extra` holds names taken to exist.
std::string resolve_include(const adopt_run &run, std::size_t file, const include_line &inc,
                            const include_context &context, const std::vector<std::string> &extra,
                            bool &certain);
std::string absolute_of(const adopt_run &run, const std::string &path);
bool is_header_name(const std::string &name);
bool is_source_name(const std::string &name);
bool is_c_source(const std::string &name);
bool is_build_file_name(const std::string &name);
std::string file_name_part(const std::string &path);
std::string folder_part(const std::string &path);
std::string line_text(const tree_file &f, std::size_t line);
// Where the word of a preprocessor line starts, past the # and the blanks
// around it; npos for a line that is no directive.
std::size_t directive_word(const std::string &text);

// plan.cpp: the pairs, what is left and why, and the new bytes of each file.
void make_plan(adopt_run &run);

// diff.cpp: the plan as a unified diff on stdout.
[[nodiscard]] bool write_diff(const adopt_run &run);

// apply.cpp: the plan made under a record, and a killed run's record taken up.
extern const char record_name[];
extern const char staged_suffix[];
extern const char backup_suffix[];
[[nodiscard]] int apply_plan(const adopt_run &run);
[[nodiscard]] int take_up_record();
std::uint64_t content_hash(const std::string &bytes);

// os_posix.cpp, os_windows.cpp.
[[nodiscard]] bool look_up(const std::string &name, file_state &state, bool follow);
[[nodiscard]] bool read_regular(const std::string &name, std::string &bytes, file_state &state);
[[nodiscard]] bool write_new_file(const std::string &name, const std::string &bytes, unsigned mode);
[[nodiscard]] bool link_file(const std::string &from, const std::string &to);
[[nodiscard]] bool rename_file(const std::string &from, const std::string &to);
[[nodiscard]] bool remove_file(const std::string &name);
[[nodiscard]] bool sync_folder(const std::string &folder);
[[nodiscard]] std::vector<std::string> folder_entries(const std::string &folder, bool &ok);
[[nodiscard]] std::string current_folder();
// How much of `name` names the root it starts from ("/", and on Windows
// "C:/" or "C:\\" too); 0 for a relative name.
std::size_t root_length(const std::string &name);
inline bool is_absolute_name(const std::string &name)
{
    return root_length(name) != 0;
}
