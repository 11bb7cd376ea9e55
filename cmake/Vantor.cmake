# Shared build settings and helpers for the component libraries.

add_library(vantor_options INTERFACE)
target_compile_options(vantor_options INTERFACE -Wall -Wextra)
if(VANTOR_WERROR)
  target_compile_options(vantor_options INTERFACE -Werror)
endif()
if(VANTOR_SANITIZE STREQUAL "address")
  target_compile_options(vantor_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
  target_link_options(vantor_options INTERFACE -fsanitize=address,undefined)
elseif(VANTOR_SANITIZE STREQUAL "thread")
  target_compile_options(vantor_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vantor_options INTERFACE -fsanitize=thread)
elseif(NOT VANTOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VANTOR_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Debug information of the project's own code: "full" keeps what the build
# type gives (-g for RelWithDebInfo), "lines" keeps line tables only (enough
# for sanitizer reports and profilers), "none" drops it. The test command
# builds with less, which cuts compile and link time by about a third.
set(VANTOR_DEBUG_INFO "full" CACHE STRING "Debug information: full, lines or none")
set_property(CACHE VANTOR_DEBUG_INFO PROPERTY STRINGS full lines none)
if(VANTOR_DEBUG_INFO STREQUAL "lines")
  target_compile_options(vantor_options INTERFACE -g1)
elseif(VANTOR_DEBUG_INFO STREQUAL "none")
  target_compile_options(vantor_options INTERFACE -g0)
elseif(NOT VANTOR_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "VANTOR_DEBUG_INFO must be full, lines or none")
endif()

# Precompiled headers and unity batches: every test program and library
# parses the heavy third-party headers (GoogleTest, fmt, nlohmann-json and the
# standard library) once instead of once per file, and compiles its files in
# batches, so that the inline code they share is generated once per batch.
# The full-size (so400m-labelled) test programs; the sanitizer build, whose
# run skips them, leaves them out.
option(VANTOR_FULL_SIZE_TESTS "Build the full-size (so400m) test programs" ON)

option(VANTOR_PRECOMPILE_HEADERS "Precompile the heavy third-party headers" ON)
set(VANTOR_UNITY_BATCH "0" CACHE STRING "Files per unity batch of the test programs (0: no unity build)")

# vantor_fast_compile(TARGET HEADERS...): the standard set plus HEADERS.
function(vantor_fast_compile target)
  if(VANTOR_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} PRIVATE
      <algorithm> <cstdint> <filesystem> <functional> <map> <memory> <optional> <span> <string>
      <string_view> <utility> <variant> <vector> <fmt/format.h> ${ARGN})
  endif()
endfunction()

# vantor_library(NAME SOURCES ... DEPS ...): a component library with its
# public headers under include/.
function(vantor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC vantor_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  vantor_fast_compile(${name})
endfunction()

# vantor_test(NAME SOURCES ... DEPS ... [LABELS ...]): a GoogleTest program
# whose cases CTest lists one by one. Every one links the support library's
# test helpers (ipu/support/testing/), which read the log events.
function(vantor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vantor_options ${ARG_DEPS} ipu-support-test-support
                                        GTest::gtest GTest::gmock GTest::gtest_main)
  vantor_fast_compile(${name} <gtest/gtest.h> <nlohmann/json.hpp>)
  set(properties)
  if(ARG_LABELS)
    set(properties PROPERTIES LABELS "${ARG_LABELS}")
    # A full-size test holds gigabytes (a whole so400m graph is ~10 GB):
    # CTest runs them one at a time, beside the small tests, and starts them
    # first (without timings of an earlier run it goes by cost), so that
    # their chain does not end the run alone.
    if("so400m" IN_LIST ARG_LABELS)
      list(APPEND properties RESOURCE_LOCK full_size_memory COST 1000)
    endif()
  endif()
  if(VANTOR_UNITY_BATCH GREATER 0)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTOR_UNITY_BATCH})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} ${properties})
endfunction()

# vantor_component(NAME DEPS ... PRIVATE_DEPS ... TEST_DEPS ...): a component
# folder whose sources are every .cpp under src/ (except src/bin/, which holds
# programs) and whose tests are every *_test.cpp under tests/ (one test
# program). Tests at the full so400m size live in *_so400m_test.cpp files and
# form a second program labelled "so400m", which the sanitizer run skips.
# Several people add files to one component at once, so the lists are globbed
# rather than written out.
function(vantor_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/src/bin/")
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  set(full_size_tests ${tests})
  list(FILTER full_size_tests INCLUDE REGEX "_so400m_test\\.cpp$")
  list(FILTER tests EXCLUDE REGEX "_so400m_test\\.cpp$")
  if(NOT VANTOR_FULL_SIZE_TESTS)
    set(full_size_tests)
  endif()
  if(sources)
    vantor_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE vantor_options ${ARG_DEPS})
  endif()
  if(tests)
    vantor_test(${name}-tests SOURCES ${tests} DEPS ${name} ${ARG_TEST_DEPS})
  endif()
  if(full_size_tests)
    vantor_test(${name}-so400m-tests SOURCES ${full_size_tests} DEPS ${name} ${ARG_TEST_DEPS} LABELS so400m)
  endif()
endfunction()
