/* A pool of blocks.  pool.HPP is written from the section below, in the
 * C form of the markers: C89 has no // comments. */
#include "pool.HPP"

#if 0 /* $HPP:Start */
#ifndef POOL_HPP
#define POOL_HPP
#include "pool_limits.h"
/* The number of blocks in the pool. */
int pool_blocks(void);
#endif
#endif /* $HPP:End */

int pool_blocks(void) { return POOL_BLOCKS; }
