# Fuzz targets of the active-content scanner (data-type re-classification,
# PDF scan, markup scan, and the engine binding's road through them all): a
# replay driver over a seed corpus and generated inputs in the test build;
# real libFuzzer binaries with clang and -DSAPSCAN_LIBFUZZER=ON:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTARN_SANITIZE=ON -DTARN_BENCH=OFF -DSAPSCAN_LIBFUZZER=ON
#   cmake --build build-fuzz --target sapscan_fuzz_scan
#   build-fuzz/bin/sapscan_fuzz_scan -max_len=20000 -len_control=0 CORPUS fuzz/seeds
# (seed corpus: fuzz/seeds here, for the scan and dtype layout, or
# "sapscan_fuzz_<name> --seeds DIR" from the replay build).
option(SAPSCAN_LIBFUZZER "Build the scanner's libFuzzer targets (clang only)" OFF)
if(SAPSCAN_LIBFUZZER AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Coverage of the scanner itself guides the fuzzer, not only the driver's.
  target_compile_options(tarn_sapscan PRIVATE -fsanitize=fuzzer-no-link)
endif()
foreach(_target IN ITEMS dtype pdf markup scan)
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
