#include <stdio.h>

#include "../lib/compress/compress.HPP"

int main(void)
{
    printf("bound %d\n", compress_bound(10));
    return 0;
}
