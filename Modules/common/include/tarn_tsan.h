/* GLib's queues and pools lock with futexes that ThreadSanitizer cannot see;
 * hand-overs of records through them are announced to it explicitly. */
#ifndef TARN_TSAN_H
#define TARN_TSAN_H

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define TARN_HANDOVER_RELEASE(p) __tsan_release((void *)(p))
#define TARN_HANDOVER_ACQUIRE(p) __tsan_acquire((void *)(p))
#else
#define TARN_HANDOVER_RELEASE(p) ((void)(p))
#define TARN_HANDOVER_ACQUIRE(p) ((void)(p))
#endif

#endif
