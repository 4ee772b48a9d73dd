# Benchmarks of the engine stand-in and of the active-content text toolkit.
tarn_add_bench(NAME zenta_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/zenta_bench.cpp LIBS zenta zenta_testio)
tarn_add_bench(NAME sapscan_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sapscan_bench.cpp LIBS tarn_sapscan dep::glib)
