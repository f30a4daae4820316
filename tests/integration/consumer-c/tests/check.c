/* Built with the library's folder among the include folders. */
#include <stdio.h>

#include "common/pool.HPP"
#include "compress/compress.HPP"

int main(void)
{
    if (compress_bound(0) != pool_blocks()) {
        printf("bound %d\n", compress_bound(0));
        return 1;
    }
    printf("ok\n");
    return 0;
}
