# libFuzzer target of the command channel (by hand only; ctest never runs it).
# Build with clang in a folder of its own, e.g.
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTARN_SANITIZE=ON -DTARN_BENCH=OFF \
#     -DTARN_FUZZ_CMDHANDLER=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
#   cmake --build build-fuzz --target cmd_rq_fuzz
#   build-fuzz/bin/cmd_rq_fuzz -detect_leaks=0 -max_total_time=300 /abs/corpus /abs/seeds
# (absolute folders: the target works in a temporary daemon root; per-input
# leak checks are off because a connection thread may still be ending, its
# thread-specific data not yet freed, when the input returns; leaks are still
# reported at exit.)
# Seeds: src/Modules/tarn_cmdhandler/tests/fuzz/seeds (see cmd_rq_fuzz.cpp for the input layout).
option(TARN_FUZZ_CMDHANDLER "Build the command channel's libFuzzer target (clang only)" OFF)
if(TARN_FUZZ_CMDHANDLER)
  set(_fuzz_modules tarn_dispatcher tarn_fakescan ${TARN_RECORDER_TARGETS})
  # clang knows no -fno-gnu-unique (nor makes unique symbols): drop it from
  # the objects this target loads.
  foreach(_t IN LISTS _fuzz_modules ITEMS tarn_cmdhandler_core)
    get_target_property(_opts ${_t} COMPILE_OPTIONS)
    if(_opts)
      list(REMOVE_ITEM _opts -fno-gnu-unique)
      set_target_properties(${_t} PROPERTIES COMPILE_OPTIONS "${_opts}")
    endif()
  endforeach()
  add_executable(cmd_rq_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/cmd_rq_fuzz.cpp)
  target_link_libraries(cmd_rq_fuzz PRIVATE tarn_cmdhandler_core amcmd_client tarn_recorder_control dep::glib
                        tarn_test_support GTest::gtest Threads::Threads)
  target_include_directories(cmd_rq_fuzz PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/Modules/common/tests)
  target_compile_definitions(cmd_rq_fuzz PRIVATE TARN_BUILD_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  target_compile_options(cmd_rq_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(cmd_rq_fuzz PRIVATE -fsanitize=fuzzer)
  add_dependencies(cmd_rq_fuzz ${_fuzz_modules})
endif()
