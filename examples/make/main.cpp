/*
 * Prints the greeting on a line of its own, then calls report().
 */
#include "greeting.HPP"

#include <cstdio>

void report();

int main()
{
    std::printf("%s\n", greeting());
    report();
    return 0;
}
