# Fuzz targets of the active-content scanner (data-type re-classification,
# PDF scan, markup scan): a replay driver over a seed corpus and generated inputs in the
# test build; real libFuzzer binaries with clang and -DSAPSCAN_LIBFUZZER=ON
# (seed corpus: "sapscan_fuzz_<name> --seeds DIR" from the replay build).
option(SAPSCAN_LIBFUZZER "Build the scanner's libFuzzer targets (clang only)" OFF)
if(SAPSCAN_LIBFUZZER AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Coverage of the scanner itself guides the fuzzer, not only the driver's.
  target_compile_options(tarn_sapscan PRIVATE -fsanitize=fuzzer-no-link)
endif()
foreach(_target IN ITEMS dtype pdf markup)
  string(TOUPPER ${_target} _upper)
  if(SAPSCAN_LIBFUZZER AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(sapscan_fuzz_${_target} ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_sapscan.cpp)
    target_compile_definitions(sapscan_fuzz_${_target} PRIVATE SAPSCAN_FUZZ_${_upper} SAPSCAN_LIBFUZZER)
    target_compile_options(sapscan_fuzz_${_target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(sapscan_fuzz_${_target} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    add_executable(sapscan_fuzz_${_target} ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_sapscan.cpp)
    target_compile_definitions(sapscan_fuzz_${_target} PRIVATE SAPSCAN_FUZZ_${_upper})
    add_test(NAME sapscan_fuzz_${_target}_replay COMMAND sapscan_fuzz_${_target})
  endif()
  target_link_libraries(sapscan_fuzz_${_target} PRIVATE tarn_sapscan zenta_testio tarn_test_support)
endforeach()
