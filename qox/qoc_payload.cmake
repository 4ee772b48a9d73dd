# Connection types, payload types, payload filters, rule contexts and the
# pattern finishing steps of the policy compiler (part of qoc_compiler).
target_sources(qoc_compiler PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/contype.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/typedef.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/filters.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/finish.cpp
)
if(TARN_TESTS)
  include(${CMAKE_CURRENT_SOURCE_DIR}/tests/qoc_payload_tests.cmake)
endif()
