// Loads one shared object with dlopen(RTLD_NOW), as the daemon's module
// manager does, and prints the microseconds the call took. Run in a fresh
// process per round so nothing is mapped yet (bench/daemon_footprint.sh).
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <time.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    void *h = dlopen(argv[1], RTLD_NOW);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (!h) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    printf("%ld\n", (long)((t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000));
    return 0;
}
