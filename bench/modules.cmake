# Module routing and content cipher figures.
tarn_add_bench(NAME bench_module_mgr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_module_mgr.cpp
  LIBS tarncommon ${CMAKE_DL_LIBS})
target_compile_definitions(bench_module_mgr PRIVATE TARN_BUILD_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
foreach(_m tarn_dispatcher tarn_probe_a tarn_probe_b)
  if(TARGET ${_m})
    add_dependencies(bench_module_mgr ${_m})
  endif()
endforeach()
