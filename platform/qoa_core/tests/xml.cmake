# XML object base, agent-core children, cipher, hex and file helpers.
tarn_add_gtest(NAME qoa_core_xml_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_object_test.cpp
  LIBS qoa_core dep::tinyxml2)
tarn_add_gtest(NAME qoa_core_crypt_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypt_test.cpp
  LIBS qoa_core)
