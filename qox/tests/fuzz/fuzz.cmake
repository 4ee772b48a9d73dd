# libFuzzer targets over the compiler (QOX_LIBFUZZER=ON with clang only).
# Run by hand, e.g.
#   ASAN_OPTIONS=detect_leaks=0 qox_fuzz_compile -max_total_time=300 CORPUS
# (an input that ends the compile through exit skips destructors, hence no
# leak checks for the compile, snippet and preload targets). Seeds: the
# policies in tests/qoc_fixtures and small outputs of tools/gen_policy.py and
# tools/gen_payload_policy.py; for qox_fuzz_preload and
# qox_fuzz_reader_plain, compiler outputs turned plain with
# "qox_fuzz_reader_plain -descramble OUT_DIR FILE...". The snippet target's
# first byte picks where the rest goes (pattern, filter code, context code,
# text between elements, backward pattern, connection-type children).
if(QOX_LIBFUZZER AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(QOX_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
  target_compile_options(qoc_compiler PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  foreach(t compile snippet preload)
    add_executable(qox_fuzz_${t} ${QOX_FUZZ_DIR}/fuzz_compile.cpp)
    target_compile_options(qox_fuzz_${t} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(qox_fuzz_${t} PRIVATE -fsanitize=fuzzer,address,undefined -Wl,--wrap=exit)
    target_link_libraries(qox_fuzz_${t} PRIVATE qoc_compiler)
  endforeach()
  target_compile_definitions(qox_fuzz_snippet PRIVATE QOX_FUZZ_SNIPPET)
  target_compile_definitions(qox_fuzz_preload PRIVATE QOX_FUZZ_PRELOAD)
  add_executable(qox_fuzz_bpstring ${QOX_FUZZ_DIR}/fuzz_bpstring.cpp)
  target_compile_options(qox_fuzz_bpstring PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(qox_fuzz_bpstring PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(qox_fuzz_bpstring PRIVATE qoc_core)
endif()
if(QOX_LIBFUZZER AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(qox_fuzz_reader_plain ${QOX_FUZZ_DIR}/fuzz_reader_plain.cpp)
  target_compile_options(qox_fuzz_reader_plain PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(qox_fuzz_reader_plain PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(qox_fuzz_reader_plain PRIVATE qoc_core)
endif()
