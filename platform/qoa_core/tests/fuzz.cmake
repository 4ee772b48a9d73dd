# libFuzzer targets over the parsers of this area and its neighbours (hostile
# documents, archives, ciphertexts, id strings, pattern files and the text
# toolkit's decoders). Off by default; build with clang:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQOA_FUZZ=ON \
#     -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined \
#     -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link,address,undefined
#   cmake --build build-fuzz --target fuzz_am_config ...
option(QOA_FUZZ "Build the libFuzzer targets of the agent core area (clang only)" OFF)
if(QOA_FUZZ)
  set(_qoa_fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/fuzz)
  function(qoa_fuzz_target name)
    cmake_parse_arguments(F "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
  endfunction()
  qoa_fuzz_target(fuzz_am_config SOURCES ${_qoa_fuzz_dir}/fuzz_am_config.cpp LIBS tarn_amobjects)
  add_executable(seed_am_config ${_qoa_fuzz_dir}/seed_am_config.cpp)
  target_link_libraries(seed_am_config PRIVATE tarn_amobjects)
  qoa_fuzz_target(fuzz_hex_crypt SOURCES ${_qoa_fuzz_dir}/fuzz_hex_crypt.cpp LIBS qoa_core)
  qoa_fuzz_target(fuzz_unzip SOURCES ${_qoa_fuzz_dir}/fuzz_unzip.cpp LIBS qoa_core_app)
  qoa_fuzz_target(fuzz_bt_decode SOURCES ${_qoa_fuzz_dir}/fuzz_bt_decode.cpp LIBS tarn_sapscan)
  qoa_fuzz_target(fuzz_entity
    SOURCES ${_qoa_fuzz_dir}/fuzz_entity.cpp ${CMAKE_SOURCE_DIR}/lua/update/entity.cpp
    LIBS ekwrelay INCLUDES ${CMAKE_SOURCE_DIR}/lua/update)
  # The engine's sources are built in, so its inner parser can be reached.
  qoa_fuzz_target(fuzz_zenta
    SOURCES ${_qoa_fuzz_dir}/fuzz_zenta.cpp
            ${CMAKE_SOURCE_DIR}/platform/zenta/src/zenta_engine.cpp
            ${CMAKE_SOURCE_DIR}/platform/zenta/src/zenta_store.cpp
            ${CMAKE_SOURCE_DIR}/platform/zenta/src/zenta_backup.cpp
            ${CMAKE_SOURCE_DIR}/platform/zenta/testio/zenta_testio.cpp
    LIBS OpenSSL::Crypto dep::zlib Threads::Threads
    INCLUDES ${CMAKE_SOURCE_DIR}/platform/zenta/include ${CMAKE_SOURCE_DIR}/platform/zenta/src
             ${CMAKE_SOURCE_DIR}/platform/zenta/testio)
endif()
