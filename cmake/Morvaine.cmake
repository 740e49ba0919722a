# Shared build rules: every library is built the same way, so adding a source,
# a header or a test file never needs an edit here.

# Warnings are errors in the dev build (and so in CI). The optimised build only warns:
# GCC 12's flow-based warnings (-Wrestrict, -Wstringop-overflow, -Warray-bounds,
# -Wmismatched-new-delete) give false positives at -O2 inside inlined library code, and
# `make run` must not fail on a user's machine because of them.
set(MORVAINE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(MORVAINE_WERROR)
  list(APPEND MORVAINE_WARNINGS -Werror)
endif()

# morvaine_library(<area> [DEPS <targets>...])
#   Builds morvaine_<area> (alias morvaine::<area>) from <dir>/src/**.cpp with
#   <dir>/include as its public face, a self-containment check for every public
#   header, and <dir>/tests/**.cpp as one GoogleTest executable registered with CTest.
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

  # One translation unit per public header, including only that header: a header
  # that forgets an include fails the build here rather than in some later user.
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
    target_compile_options(${target}_header_check PRIVATE ${MORVAINE_WARNINGS})
  endif()

  if(MORVAINE_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${area}_tests ${tests})
      target_include_directories(${area}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                       ${PROJECT_SOURCE_DIR}/tests/support)
      target_compile_options(${area}_tests PRIVATE ${MORVAINE_WARNINGS})
      target_link_libraries(${area}_tests PRIVATE ${target} GTest::gmock GTest::gtest_main)
      target_compile_definitions(${area}_tests PRIVATE
        MORVAINE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      gtest_discover_tests(${area}_tests DISCOVERY_TIMEOUT 60
                           PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
    endif()
  endif()
endfunction()

# Executables record only the shared libraries they use: every library the loader maps
# and initialises costs the daemon start-up time.
add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--as-needed>")
