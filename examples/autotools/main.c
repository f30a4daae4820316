/*
 * Prints the greeting once through report, exiting 0 when that returns 1.
 */
#include "report/report.HPP"

int main(void)
{
    return report(1) == 1 ? 0 : 1;
}
