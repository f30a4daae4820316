// The modes that leave each header beside its source: the in-place step
// (make's, and CMake's without outputs) and the pre-commit check.
#include "files.hpp"
#include "options.hpp"
#include "sources.hpp"
#include "verdict.hpp"
#include "warn.hpp"

#include <cstdio>
#include <string>
#include <vector>

// Headers beside their sources: trelm runs on the sources themselves, in
// the private folder when there is one (its scratch file goes there).  A
// source saved while trelm runs is newer than the stamp, and the next build
// runs the step again.
int step_in_place(const step_options &options)
{
    step_plan plan;
    int planned = plan_step(options, plan);
    if (planned != step_passed)
        return planned;
    const file_time started = options.stamp.empty() ? file_time() : step_start(options.sources);
    // Made as with outputs, so that trelm is not reported as missing.
    if (!options.private_dir.empty() && !make_folder(options.private_dir))
        return step_failed;
    if (!trelm_over(options.trelm, plan))
        return step_failed;
    if (!options.depfile.empty() &&
        !write_depfile(options.depfile, {options.stamp}, options.watched))
        return step_failed;
    if (!options.stamp.empty() && !touch(options.stamp, started, options.sources, options.watched))
        return step_failed;
    return step_passed;
}

// The pre-commit check: brings the header of each source with a section up
// to date, and fails when it had to (the header is to be added) or when
// trelm reported a problem.  A staged header stands for its sources.
int step_check(const step_options &options)
{
    step_plan plan;
    int planned = plan_step(options, plan);
    if (planned != step_passed)
        return planned;
    if (plan.sources.empty())
        return step_passed;
    std::vector<std::string> before;
    std::vector<bool> existed;
    for (const step_source &source : plan.sources) {
        std::string bytes;
        existed.push_back(read_bytes(source.header, bytes));
        before.push_back(bytes);
    }
    // The headers trelm wrote are named even when it failed on another file.
    int status = trelm_over(options.trelm, plan) ? step_passed : step_failed;
    for (std::size_t i = 0; i < plan.sources.size(); ++i) {
        const std::string &header = plan.sources[i].header;
        std::string after;
        bool exists = read_bytes(header, after);
        if (exists != existed[i] || after != before[i]) {
            std::printf("trelm wrote %s: add it to the commit\n", header.c_str());
            status = step_failed;
        }
    }
    return status;
}
