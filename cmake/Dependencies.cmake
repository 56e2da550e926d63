# Every library comes from the distribution's packages (scripts/bootstrap.sh
# installs them); nothing is vendored.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

add_library(vostrel_deps INTERFACE)
add_library(vostrel::deps ALIAS vostrel_deps)
target_link_libraries(vostrel_deps INTERFACE
  nlohmann_json::nlohmann_json fmt::fmt CURL::libcurl OpenSSL::SSL OpenSSL::Crypto
  ZLIB::ZLIB PkgConfig::RE2 Threads::Threads)

# cpp-httplib serves the HTTPS peers of the tests and the development stack.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(VOSTREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VOSTREL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
