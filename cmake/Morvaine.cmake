# Shared build rules: every library is built the same way, so adding a source,
# a header or a test file never needs an edit here.

# Warnings are errors in the dev build (and so in CI). The optimised build only warns:
# GCC 12's flow-based warnings (-Wrestrict, -Wstringop-overflow, -Warray-bounds,
# -Wmismatched-new-delete) give false positives at -O2 inside inlined library code, and
# `make run` must not fail on a user's machine because of them.
set(MORVAINE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# GCC (11 and later, still in 15) reports a false -Wmismatched-new-delete on the frames
# of coroutines it inlines: Asio's frame allocator pairs its own operator new and delete,
# and after inlining GCC no longer sees that they match. Real mismatches are still caught
# at run time by AddressSanitizer in the dev build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 11)
  list(APPEND MORVAINE_WARNINGS -Wno-mismatched-new-delete)
endif()
if(MORVAINE_WERROR)
  list(APPEND MORVAINE_WARNINGS -Werror)
endif()

# Test code is compiled without optimisation. Most of a test file's compile time goes to
# optimising GoogleTest's expanded assertions and the test's own coroutines, which gains
# nothing; the code under test (the libraries) keeps the build type's optimisation, and
# the sanitizers apply to both.
set(MORVAINE_TEST_OPTIONS -O0)

# What the header self-containment checks are compiled with (see morvaine_library).
set(MORVAINE_HEADER_CHECK_OPTIONS -O0 -g0)
if(MORVAINE_SANITIZE)
  list(APPEND MORVAINE_HEADER_CHECK_OPTIONS -fno-sanitize=all)
endif()

# Precompiled headers. Nearly every file parses nlohmann's JSON, Asio's coroutine
# support and spdlog (and every test GoogleTest), which costs several seconds per
# file before any of its own code is compiled. They are precompiled once per build,
# in a host target for the libraries and one for the tests, and every other target
# reuses those: all targets share one set of compiler flags, which GCC requires of a
# precompiled header. The header self-containment checks use none, so that a missing
# include still fails there.
set(MORVAINE_PCH_HEADERS
  <nlohmann/json.hpp>
  <spdlog/spdlog.h>
  <boost/system/result.hpp>
  <boost/asio/any_io_executor.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/use_awaitable.hpp>)
set(MORVAINE_TEST_PCH_HEADERS ${MORVAINE_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# The hosts take the flags of everything the platform layer builds on (RE2's, for one,
# add -pthread), so that their precompiled headers fit every target.
set(MORVAINE_PCH_DEPS ${MORVAINE_EXTERNAL_DEPS})

function(morvaine_pch_host name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/pch/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Hosts a precompiled header that other targets reuse.\n")
  endif()
  add_library(${name} OBJECT ${source})
  target_compile_options(${name} PRIVATE ${MORVAINE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

if(MORVAINE_PCH)
  morvaine_pch_host(morvaine_pch HEADERS ${MORVAINE_PCH_HEADERS} DEPS ${MORVAINE_PCH_DEPS})
  if(MORVAINE_TESTS)
    morvaine_pch_host(morvaine_test_pch HEADERS ${MORVAINE_TEST_PCH_HEADERS}
                      DEPS ${MORVAINE_PCH_DEPS} GTest::gmock)
    target_compile_options(morvaine_test_pch PRIVATE ${MORVAINE_TEST_OPTIONS})
  endif()
endif()

# morvaine_use_pch(<target> [TEST])
#   Compiles <target> with the shared precompiled header (the tests' one with TEST).
function(morvaine_use_pch target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(NOT MORVAINE_PCH)
    return()
  endif()
  if(ARG_TEST)
    target_precompile_headers(${target} REUSE_FROM morvaine_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM morvaine_pch)
  endif()
endfunction()

# morvaine_unity(<target>)
#   Compiles <target> (a library or a test executable) in batches of MORVAINE_UNITY_BATCH
#   files when MORVAINE_UNITY is on. Files of one target include the same heavy headers
#   (Asio's coroutine machinery, the session events, for tests GoogleTest and the area's
#   fixtures), and parsing and instantiating those once per batch rather than once per
#   file is most of a clean build's saving. The files of a target therefore keep their
#   file-local names distinct: a helper two files need lives once, in the library or in
#   the shared test support, not in two copies.
function(morvaine_unity target)
  if(MORVAINE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MORVAINE_UNITY_BATCH})
    # GCC takes the files a batch includes for headers and then warns about every
    # coroutine frame or template of their own anonymous types they instantiate.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# morvaine_test_suites(<target> [WEIGHT <n>])
#   Registers each GoogleTest suite of the test executable <target> with CTest as one
#   test, found when <target> is linked (cmake/GTestSuites.cmake). WEIGHT (default 1)
#   scales the suites' COST: give slow tests, such as those that start the daemon, more.
function(morvaine_test_suites target)
  cmake_parse_arguments(ARG "" "WEIGHT" "" ${ARGN})
  if(NOT ARG_WEIGHT)
    set(ARG_WEIGHT 1)
  endif()
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}> -D CTEST_FILE=${ctest_file}
            -D TEST_ENVIRONMENT=ASAN_OPTIONS=detect_leaks=1 -D TEST_TIMEOUT=300 -D TEST_WEIGHT=${ARG_WEIGHT}
            -P ${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n"
    "  include(\"${ctest_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# morvaine_library(<area> [DEPS <targets>...])
#   Builds morvaine_<area> (alias morvaine::<area>) from <dir>/src/**.cpp with
#   <dir>/include as its public face and, when the tests are built, a self-containment
#   check for every public header and <dir>/tests/**.cpp as one GoogleTest executable
#   registered with CTest.
function(morvaine_library area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(target morvaine_${area})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${target} STATIC ${sources})
  add_library(morvaine::${area} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${MORVAINE_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  morvaine_use_pch(${target})
  morvaine_unity(${target})

  if(MORVAINE_TESTS)
    # One translation unit per public header, including only that header: a header
    # that forgets an include fails the build here rather than in some later user. A
    # check of the code, like the tests: a build without them (`make run`) skips it.
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/include/*.hpp)
    set(checks)
    foreach(header ${headers})
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR}/include ${header})
      string(MAKE_C_IDENTIFIER ${rel} id)
      set(check ${CMAKE_CURRENT_BINARY_DIR}/header_check/${id}.cpp)
      if(NOT EXISTS ${check})
        file(WRITE ${check} "// Checks that the header is self-contained.\n#include \"${rel}\"\n")
      endif()
      list(APPEND checks ${check})
    endforeach()
    if(checks)
      add_library(${target}_header_check OBJECT ${checks})
      target_link_libraries(${target}_header_check PRIVATE ${target})
      # The checks only prove that each header compiles alone; their objects are never
      # linked, so they skip the sanitizers' instrumentation, debug info and optimisation.
      target_compile_options(${target}_header_check PRIVATE ${MORVAINE_WARNINGS} ${MORVAINE_HEADER_CHECK_OPTIONS})
    endif()

    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${area}_tests ${tests})
      target_include_directories(${area}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_compile_options(${area}_tests PRIVATE ${MORVAINE_WARNINGS} ${MORVAINE_TEST_OPTIONS})
      target_link_libraries(${area}_tests PRIVATE ${target} morvaine::testing GTest::gmock GTest::gtest_main)
      target_compile_definitions(${area}_tests PRIVATE
        MORVAINE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      morvaine_use_pch(${area}_tests TEST)
      morvaine_unity(${area}_tests)
      morvaine_test_suites(${area}_tests)
    endif()
  endif()
endfunction()

# Executables record only the shared libraries they use: every library the loader maps
# and initialises costs the daemon start-up time.
add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--as-needed>")
