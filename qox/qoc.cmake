# The policy compiler qoc: its compile library, the program, and its tests.

add_library(qoc_compiler STATIC
  src/qoc_input.cpp
  src/policy_parse.cpp
  src/sysset.cpp
  src/packet.cpp
  src/compile.cpp
)
target_link_libraries(qoc_compiler PUBLIC qoc_core dep::expat dep::openssl)
include(${CMAKE_CURRENT_SOURCE_DIR}/qoc_payload.cmake)

add_executable(qoc src/qoc_main.cpp)
target_link_libraries(qoc PRIVATE qoc_compiler)

# The encipherer: makes the encrypted input qoc reads without -r from a plain
# policy (OpenSSL's own tool writes an 8-byte salt, which qoc does not read).
add_library(qoc_crypt STATIC src/qoc_crypt.cpp)
target_link_libraries(qoc_crypt PUBLIC qoc_compiler)
add_executable(qoc_encrypt src/qoc_encrypt_main.cpp)
target_link_libraries(qoc_encrypt PRIVATE qoc_crypt dep::openssl)

if(TARN_TESTS)
  include(${CMAKE_CURRENT_SOURCE_DIR}/tests/qoc_tests.cmake)
endif()
