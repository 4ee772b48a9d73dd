# Benchmarks of event delivery and of the logger (measured by hand, never in tests).
tarn_add_bench(NAME bench_events SOURCES bench_events.cpp LIBS tarncommon dep::glib)
tarn_add_bench(NAME bench_log SOURCES bench_log.cpp LIBS tarncommon dep::glib)
