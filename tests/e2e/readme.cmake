# The READMEs' runnable examples (the programs of the build and the samples),
# run as written against this build; the road itself is road_e2e.
set(_readme_programs tarn amcmd qoc qoc_encrypt qofc qofc_fakedrv qo_agent update zenta_scan tarn_content_tool qubl_service)
set(_readme_ok TRUE)
foreach(_t IN LISTS _readme_programs)
  if(NOT TARGET ${_t})
    set(_readme_ok FALSE)
  endif()
endforeach()
if(_readme_ok)
  add_test(NAME readme_examples
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/readme_examples.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} README.md src/README.md platform/README.md)
  set_tests_properties(readme_examples PROPERTIES TIMEOUT 600)
endif()
