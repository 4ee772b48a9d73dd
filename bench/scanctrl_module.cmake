# Scan control module: synchronous scan requests through the module router
# beside reading and hashing the same files, the engine binding called
# directly, and libclamav as a reference when present.
if(TARGET tarn_scanctrl)
  tarn_add_bench(NAME scanctrl_module_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanctrl_module_bench.cpp
    LIBS tarn_scanctrl_binding zenta zenta_testio tarncommon OpenSSL::Crypto ${CMAKE_DL_LIBS})
  target_include_directories(scanctrl_module_bench PRIVATE ${CMAKE_SOURCE_DIR}/src/Modules/tarn_scanctrl/module/tests)
  target_compile_definitions(scanctrl_module_bench PRIVATE TARN_BUILD_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  foreach(_m tarn_dispatcher tarn_scanctrl tarn_pelk)
    if(TARGET ${_m})
      add_dependencies(scanctrl_module_bench ${_m})
    endif()
  endforeach()
  if(TARGET dep::clamav)
    target_link_libraries(scanctrl_module_bench PRIVATE dep::clamav)
    target_compile_definitions(scanctrl_module_bench PRIVATE TARN_BENCH_CLAMAV)
  endif()
endif()
