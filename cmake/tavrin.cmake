# Project-wide helpers: one library target per folder, tests next to the code.

# Warnings are errors for our code under GCC (the compiler of record); the clang
# build exists for the fuzzers and only warns.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TAVRIN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
      -Wimplicit-fallthrough -Werror)
else()
  set(TAVRIN_WARNINGS -Wall -Wextra -Wno-unused-command-line-argument)
endif()

if(TAVRIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TAVRIN_FUZZ)
  add_custom_target(fuzzers)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# tavrin_library(NAME SRCS a.cpp b.cpp DEPS other_lib ...)
# Creates the static library tavrin_<NAME> with the repository root as include root.
function(tavrin_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(tavrin_${name} STATIC ${ARG_SRCS})
  target_include_directories(tavrin_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tavrin_${name} PUBLIC ${ARG_DEPS})
  target_compile_options(tavrin_${name} PRIVATE ${TAVRIN_WARNINGS})
endfunction()

# tavrin_test(NAME SRCS a_test.cpp DEPS tavrin_x ...)
# A gtest binary registered with ctest under the label "unit".
function(tavrin_test name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${TAVRIN_WARNINGS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600)
endfunction()

# tavrin_fuzzer(NAME SRCS f.cpp DEPS tavrin_x ...)
function(tavrin_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  if(NOT TAVRIN_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
endfunction()

# Where `make k8s` puts kubectl and the real control plane.
set(TAVRIN_K8S_BIN_DIR ${CMAKE_BINARY_DIR}/k8s/bin)
set(TAVRIN_E2E_ENV "TAVRIN_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TAVRIN_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAVRIN_K8S_BIN_DIR=${TAVRIN_K8S_BIN_DIR}")

# tavrin_e2e(NAME SRCS a_test.cpp DEPS ... [LOCAL_ONLY]): an end-to-end gtest
# binary that starts the real binaries, run serially twice: against the local
# cluster (label "e2e") and as NAME-real against the real control plane (label
# "e2e-real"). LOCAL_ONLY is for tests of tavrin-devcluster itself.
function(tavrin_e2e name)
  cmake_parse_arguments(ARG "LOCAL_ONLY" "" "SRCS;DEPS" ${ARGN})
  tavrin_test(${name} SRCS ${ARG_SRCS} DEPS ${ARG_DEPS} LABELS e2e)
  set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE ENVIRONMENT "${TAVRIN_E2E_ENV}")
  if(NOT ARG_LOCAL_ONLY)
    add_test(NAME ${name}-real COMMAND ${name})
    set_tests_properties(${name}-real PROPERTIES LABELS e2e-real RUN_SERIAL TRUE TIMEOUT 900
      ENVIRONMENT "${TAVRIN_E2E_ENV};TAVRIN_E2E_CLUSTER=real")
  endif()
endfunction()
