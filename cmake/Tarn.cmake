# Small helpers shared by every CMakeLists.txt of the tree.

# Adds each listed folder that has a CMakeLists.txt.
function(tarn_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every direct subfolder that has a CMakeLists.txt (platform/*, src/Modules/*).
function(tarn_add_all_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Includes every *.cmake file of the current folder, so that several pieces of
# work can each add their own test or benchmark list without editing a shared file.
macro(tarn_include_all_cmake)
  file(GLOB _tarn_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _tarn_parts)
  foreach(_tarn_part IN LISTS _tarn_parts)
    include(${_tarn_part})
  endforeach()
endmacro()

# tarn_add_gtest(NAME name SOURCES ... [LIBS ...] [LABELS ...] [PROPERTIES k v ...] [ARGS ...]
#                [PARTS part filter... REST part [TIMEOUT s]])
# One test executable, registered with CTest as a single test, linked with the
# shared test helpers (tests/support); with PARTS, as one entry a part
# (tarn_add_split_test), each with the limit TIMEOUT (LABELS and PROPERTIES
# are for a single entry).
function(tarn_add_gtest)
  cmake_parse_arguments(T "" "NAME;WORKING_DIRECTORY;REST;TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES;ARGS;PARTS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tarn_test_support GTest::gtest GTest::gtest_main GTest::gmock
    Threads::Threads)
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
  if(T_PARTS)
    tarn_add_split_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS} TIMEOUT ${T_TIMEOUT}
      WORKING_DIRECTORY ${T_WORKING_DIRECTORY} PARTS ${T_PARTS} REST ${T_REST})
    return()
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  if(T_TIMEOUT)
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_PROPERTIES)
    set_tests_properties(${T_NAME} PROPERTIES ${T_PROPERTIES})
  endif()
endfunction()

# tarn_add_module(NAME name SOURCES ... [LIBS ...]): a daemon module (shared
# object loaded with dlopen). -fno-gnu-unique keeps dlclose real, so a reloaded
# module starts with fresh globals. Engine symbols (XQ*) are resolved from the
# process, so modules are not linked with -z defs.
function(tarn_add_module)
  cmake_parse_arguments(M "" "NAME;OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${M_NAME} MODULE ${M_SOURCES})
  target_compile_options(${M_NAME} PRIVATE -fno-gnu-unique)
  target_link_libraries(${M_NAME} PRIVATE tarncommon ${M_LIBS})
  if(M_OUTPUT_NAME)
    set_target_properties(${M_NAME} PROPERTIES OUTPUT_NAME ${M_OUTPUT_NAME})
  endif()
endfunction()

# tarn_add_bench(NAME name SOURCES ... [LIBS ...])
function(tarn_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} dep::benchmark Threads::Threads)
endfunction()

# tarn_add_split_test(NAME name COMMAND program... [TIMEOUT s] [WORKING_DIRECTORY dir]
#                     PARTS part filter... REST part): one ctest entry name.part for each part,
# running the Google tests its filter takes (patterns joined by ':') that no
# earlier part took, and name.REST for every other test of the program, tests
# added later included: each test lands in exactly one entry, and a long
# program's entries run side by side, each well within its limit.
function(tarn_add_split_test)
  cmake_parse_arguments(S "" "NAME;TIMEOUT;REST;WORKING_DIRECTORY" "COMMAND;PARTS" ${ARGN})
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 600)
  endif()
  if(NOT S_WORKING_DIRECTORY)
    set(S_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(_taken "")
  list(LENGTH S_PARTS _count)
  math(EXPR _last "${_count} - 1")
  foreach(_at RANGE 0 ${_last} 2)
    math(EXPR _next "${_at} + 1")
    list(GET S_PARTS ${_at} _part)
    list(GET S_PARTS ${_next} _filter)
    if(_taken)
      set(_own "${_filter}-${_taken}")
      string(APPEND _taken ":${_filter}")
    else()
      set(_own "${_filter}")
      set(_taken "${_filter}")
    endif()
    add_test(NAME ${S_NAME}.${_part} COMMAND ${S_COMMAND} --gtest_filter=${_own} WORKING_DIRECTORY ${S_WORKING_DIRECTORY})
    set_tests_properties(${S_NAME}.${_part} PROPERTIES TIMEOUT ${S_TIMEOUT})
  endforeach()
  add_test(NAME ${S_NAME}.${S_REST} COMMAND ${S_COMMAND} --gtest_filter=*-${_taken}
    WORKING_DIRECTORY ${S_WORKING_DIRECTORY})
  set_tests_properties(${S_NAME}.${S_REST} PROPERTIES TIMEOUT ${S_TIMEOUT})
endfunction()
