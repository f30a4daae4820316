/* The library's public header, installed under its own name. */
#include "compress.HPP"
