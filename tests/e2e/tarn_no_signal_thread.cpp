/* The daemon program with one fault injected: the thread that takes its
 * control signals cannot be started. */
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

#include "tarn_main.h"
#include "tarn_worker_signals.h"

/* Every thread the program starts passes here. */
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
    using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static create_fn real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (fn == tarn_signal_thread_main)
        return EAGAIN;
    return real(thread, attr, fn, arg);
}

int main(int argc, char **argv)
{
    return tarn_main(argc, argv);
}
