#include "compress.HPP"
#include "../common/pool.HPP"

#if 0 /* $HPP:Start */
#ifndef COMPRESS_HPP
#define COMPRESS_HPP
/* The most bytes that compressing size bytes can give. */
int compress_bound(int size);
#endif
#endif /* $HPP:End */

int compress_bound(int size) { return size + pool_blocks(); }
