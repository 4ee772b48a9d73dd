#include <cstdio>
#include <unistd.h>

#include "tarn_main.h"

int main(int argc, char **argv)
{
    int rc = tarn_main(argc, argv);
    /* Process-wide singletons stay alive to the very end: pool and module
     * threads may still run while the process goes away. */
    fflush(nullptr);
    _exit(rc);
}
