/*
 * Prints "bound 14, error none" through the two headers trelm writes.
 */
#include <stdio.h>

#include "../lib/common/error.HPP"
#include "../lib/compress/compress.HPP"

int main(void)
{
    printf("bound %d, error %s\n", compress_bound(10), error_name(0));
    return 0;
}
