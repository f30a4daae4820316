/* make check: the greeting is what the program prints. */
#include "greeting/greeting.HPP"
#include <string.h>

int main(void)
{
    return strcmp(greeting(), "hello") == 0 ? 0 : 1;
}
