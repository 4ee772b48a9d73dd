# Benchmarks of the scan-result cache and its policies.
tarn_add_bench(NAME bench_scancache SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_scancache.cpp LIBS tarncommon dep::openssl)
tarn_add_bench(NAME bench_scancache_policy SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_scancache_policy.cpp LIBS tarncommon)
