# Benchmarks of the engine stand-in and of the active-content text toolkit.
tarn_add_bench(NAME zenta_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/zenta_bench.cpp LIBS zenta zenta_testio)
tarn_add_bench(NAME sapscan_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sapscan_bench.cpp LIBS tarn_sapscan dep::glib)
# Active-content scanner: data-type check beside libmagic (when present), PDF
# scan beside memmem.
tarn_add_bench(NAME sapscan_scan_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sapscan_scan_bench.cpp
  LIBS tarn_sapscan zenta_testio)
if(TARGET dep::magic)
  target_link_libraries(sapscan_scan_bench PRIVATE dep::magic)
  target_compile_definitions(sapscan_scan_bench PRIVATE SAPSCAN_BENCH_MAGIC)
endif()
# Markup scan beside libgumbo's parser (when present), and over adversarial
# markup of growing size.
tarn_add_bench(NAME sapscan_markup_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sapscan_markup_bench.cpp
  LIBS tarn_sapscan zenta_testio)
if(TARGET dep::gumbo)
  target_link_libraries(sapscan_markup_bench PRIVATE dep::gumbo)
  target_compile_definitions(sapscan_markup_bench PRIVATE SAPSCAN_BENCH_GUMBO)
endif()
