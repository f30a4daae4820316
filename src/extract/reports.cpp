// The texts of trelm's reports.
#include "reports.hpp"

// Holds fprintf formats indexed by report_kind; the path is passed even where no %s uses it, and
// report_none lies past the end.
const char *const report_texts[report_kinds] = {
    "Can't open file \"%s\"\n",
    "Header would overwrite source file \"%s\"\n",
    "Can't create temp file\n",
    "Can't read file \"%s\"\n",
    "Can't write temp file\n",
    "Can't update header file for \"%s\"\n",
    "No HPP section found in file \"%s\"\n",
    "No $HPP:End section found in file \"%s\"\n",
};
