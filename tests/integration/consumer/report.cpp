/*
 * Prints "1 greeting", taking the count through greeting.cpp's generated header.
 */
#include "greeting.HPP"

#include <cstdio>

void report()
{
    std::printf("%d greeting\n", greeting_count());
}
