# Command 22's report: build, fill and write beside tinyxml2 on the same tree.
if(TARGET tarn_cmdhandler_core)
  tarn_add_bench(NAME metrics_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cpp
    LIBS tarn_cmdhandler_core dep::tinyxml2 dep::glib)
  # It counts allocations by replacing operator new with malloc and delete with free.
  target_compile_options(metrics_bench PRIVATE -Wno-mismatched-new-delete)
endif()
