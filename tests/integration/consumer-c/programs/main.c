#include <stdio.h>

#include "../lib/common/pool.HPP"
#include "../lib/compress/compress.HPP"

int main(void)
{
    printf("%d blocks, bound %d\n", pool_blocks(), compress_bound(10));
    return 0;
}
