// A source file that keeps the text of its own header.
#include "io.HPP"

/* $HPP:Start
#pragma once

int read_config(const char *path);
$HPP:End */

int read_config(const char *path)
{
    return path ? 0 : -1;
}
