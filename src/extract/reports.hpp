// What trelm says about a file it cannot handle: one line on stderr each.
// A text that names the file shows the argument exactly as passed, between
// double quotes, in place of its one %s; the build integrations read the
// reports back by these texts.
#pragma once

// The failures come first: each counts towards the exit status; the
// notices after them are said but not counted.  A file gets one report, of
// its first problem (extract.cpp looks for them in order); report_none for a
// file without one.
enum report_kind {
    report_cannot_open,
    report_overwrites_source,
    report_cannot_create_scratch,
    report_cannot_read,
    report_cannot_write_scratch,
    report_cannot_update_header,
    report_no_section,
    report_unclosed_section,
    report_kinds,
    report_none = report_kinds
};

// The text of each kind, in the order above.
extern const char *const report_texts[report_kinds];

inline bool report_counts(report_kind kind)
{
    return kind < report_no_section;
}
