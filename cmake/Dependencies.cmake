# Every dependency is a Debian package; scripts/install-deps installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)
find_package(tl-expected CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(CURL REQUIRED)
# cpp-httplib: the HTTP client of the tests, benchmarks and test fixtures.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The gateway's event-driven HTTP server and the inflating of its request
# bodies (daemon only).
pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
find_package(ZLIB REQUIRED)
# Unicode case mapping and white space for the search index (daemon only).
find_package(ICU COMPONENTS uc REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
if(ZORVEL_TESTS OR ZORVEL_BENCH)
  find_package(GTest CONFIG REQUIRED)
  include(GoogleTest)
endif()
if(ZORVEL_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
# gRPC and Protocol Buffers: only the event-bus module (src/eventbus) links
# them; neither executable does.
if(ZORVEL_EVENTBUS)
  find_package(Protobuf REQUIRED)
  find_package(gRPC CONFIG REQUIRED)
endif()
