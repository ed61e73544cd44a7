/* The least program that does the command's job: one lo_send, then system().
 * The bench measures stopDORV against it. */
#include <lo/lo.h>
#include <stdlib.h>

int main(void)
{
    lo_send(lo_address_new(NULL, "5282"), "/actions/play", NULL);
    return system("killall aplaymidi DORV");
}
