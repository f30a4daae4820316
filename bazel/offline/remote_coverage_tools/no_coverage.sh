#!/bin/sh
echo "trelm's offline stand-in for remote_coverage_tools cannot gather coverage: leave it out of the WORKSPACE to let Bazel fetch the real tools" >&2
exit 1
