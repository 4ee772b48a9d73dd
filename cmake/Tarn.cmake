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

# tarn_add_gtest(NAME name SOURCES ... [LIBS ...] [LABELS ...] [PROPERTIES k v ...] [ARGS ...])
# One test executable, registered with CTest as a single test, linked with the
# shared test helpers (tests/support).
function(tarn_add_gtest)
  cmake_parse_arguments(T "" "NAME;WORKING_DIRECTORY" "SOURCES;LIBS;LABELS;PROPERTIES;ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tarn_test_support GTest::gtest GTest::gtest_main GTest::gmock
    Threads::Threads)
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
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
