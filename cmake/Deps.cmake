# Imported targets for the Debian-provided dependencies: dep::glib,
# dep::openssl, dep::tinyxml2, dep::cjson, dep::expat, dep::zlib, dep::lua,
# dep::wxbase, dep::wxsqlite3, dep::curl, dep::httplib, dep::benchmark, and the
# benchmark-only references dep::hyperscan, dep::magic, dep::gumbo, dep::clamav
# (each when present; no product or test target links them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gthread-2.0)
add_library(dep::glib ALIAS PkgConfig::GLIB)

find_package(OpenSSL 3 REQUIRED)
add_library(dep::openssl INTERFACE IMPORTED)
target_link_libraries(dep::openssl INTERFACE OpenSSL::Crypto OpenSSL::SSL)

pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
add_library(dep::tinyxml2 ALIAS PkgConfig::TINYXML2)

pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
add_library(dep::cjson ALIAS PkgConfig::CJSON)

pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
add_library(dep::expat ALIAS PkgConfig::EXPAT)

find_package(ZLIB REQUIRED)
add_library(dep::zlib ALIAS ZLIB::ZLIB)

pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.2)
add_library(dep::lua ALIAS PkgConfig::LUA)

# Only the base library of wxWidgets: no GUI is linked.
find_program(WX_CONFIG NAMES wx-config REQUIRED)
execute_process(COMMAND ${WX_CONFIG} --cxxflags base OUTPUT_VARIABLE WX_CXXFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${WX_CONFIG} --libs base OUTPUT_VARIABLE WX_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(WX_CXXFLAGS_LIST UNIX_COMMAND "${WX_CXXFLAGS}")
separate_arguments(WX_LIBS_LIST UNIX_COMMAND "${WX_LIBS}")
add_library(dep::wxbase INTERFACE IMPORTED)
target_compile_options(dep::wxbase INTERFACE ${WX_CXXFLAGS_LIST})
target_link_options(dep::wxbase INTERFACE ${WX_LIBS_LIST})
target_link_libraries(dep::wxbase INTERFACE ${WX_LIBS_LIST})

pkg_check_modules(WXSQLITE3 REQUIRED IMPORTED_TARGET wxsqlite3-3.2)
add_library(dep::wxsqlite3 INTERFACE IMPORTED)
target_link_libraries(dep::wxsqlite3 INTERFACE PkgConfig::WXSQLITE3 dep::wxbase)

pkg_check_modules(HYPERSCAN IMPORTED_TARGET libhs)
if(HYPERSCAN_FOUND)
  add_library(dep::hyperscan ALIAS PkgConfig::HYPERSCAN)
endif()

# libcurl and cpp-httplib serve the rating-engine stand-in and its service.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
add_library(dep::curl ALIAS PkgConfig::CURL)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(dep::httplib ALIAS PkgConfig::HTTPLIB)

pkg_check_modules(MAGIC IMPORTED_TARGET libmagic)
if(MAGIC_FOUND)
  add_library(dep::magic ALIAS PkgConfig::MAGIC)
endif()
pkg_check_modules(GUMBO IMPORTED_TARGET gumbo)
if(GUMBO_FOUND)
  add_library(dep::gumbo ALIAS PkgConfig::GUMBO)
endif()
pkg_check_modules(CLAMAV IMPORTED_TARGET libclamav)
if(CLAMAV_FOUND)
  add_library(dep::clamav ALIAS PkgConfig::CLAMAV)
endif()

if(TARN_BENCH)
  find_package(benchmark REQUIRED)
  add_library(dep::benchmark ALIAS benchmark::benchmark)
endif()
