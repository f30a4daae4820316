/* Included by pool.HPP, from beside its source. */
#define POOL_BLOCKS 4
