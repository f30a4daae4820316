/* The header report.HPP lives in this file; it uses greeting.HPP, whose
   section is in greeting/greeting.c. */
#include "report.HPP"
#include "../greeting/greeting.HPP"
#include <stdio.h>

#if 0 /* $HPP:Start */
#ifndef REPORT_HPP
#define REPORT_HPP
/* Prints the greeting count times; gives the number of lines printed. */
int report(int count);
#endif
#endif /* $HPP:End */

int report(int count)
{
    int i;
    for (i = 0; i < count; i++)
        puts(greeting());
    return count;
}
