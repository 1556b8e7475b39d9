# zorvel_module(NAME DIR DEPS...): a static library `zorvel_NAME` from the
# sources of one folder (tests and entry points excluded).
function(zorvel_module name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  list(FILTER _srcs EXCLUDE REGEX "/fmt_lib\\.cpp$")
  list(FILTER _srcs EXCLUDE REGEX "/libcurl_loader\\.cpp$")
  if(NOT _srcs)
    add_library(zorvel_${name} INTERFACE)
    target_link_libraries(zorvel_${name} INTERFACE ${ARGN})
    target_include_directories(zorvel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    return()
  endif()
  add_library(zorvel_${name} STATIC ${_srcs})
  target_include_directories(zorvel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(zorvel_${name} PRIVATE ${ZORVEL_WARNINGS})
  target_link_libraries(zorvel_${name} PUBLIC ${ARGN})
endfunction()

# zorvel_tests(NAME DIR DEPS...): one gtest binary `NAME_tests` from the
# folder's *_test.cpp files, registered with ctest.
function(zorvel_tests name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name}_tests ${_srcs})
  target_compile_options(${name}_tests PRIVATE ${ZORVEL_WARNINGS})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${ARGN} zorvel_testsupport GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
  # The ThreadSanitizer run builds only the binaries holding "Concurrency"
  # tests (target concurrency_tests).
  foreach(_s IN LISTS _srcs)
    file(STRINGS ${_s} _hit REGEX "Concurrency" LIMIT_COUNT 1)
    if(_hit)
      set_property(GLOBAL APPEND PROPERTY ZORVEL_CONCURRENCY_TESTS ${name}_tests)
      break()
    endif()
  endforeach()
endfunction()
