// The header greeting.HPP lives in this file, between the markers below;
// make runs trelm on this file whenever it changes.
#include "greeting.HPP"

/* $HPP:Start
#pragma once
const char *greeting();
int greeting_count();
$HPP:End */

const char *greeting() { return "hello"; }
int greeting_count() { return 1; }
