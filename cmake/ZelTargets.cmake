# Shared helpers for the component CMakeLists: warnings, sanitizers, tests and
# benchmarks are set up the same way for every target.

set(ZEL_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # At -O3, GCC 12 reports -Wrestrict and -Wstringop-overflow false positives
  # inside inlined libstdc++ string and vector code; the sanitizer build checks
  # those accesses for real.
  list(APPEND ZEL_WARNING_FLAGS -Wno-restrict -Wno-stringop-overflow)
endif()
if(ZEL_WERROR)
  list(APPEND ZEL_WARNING_FLAGS -Werror)
endif()

set(ZEL_SANITIZERS address,undefined)
if(ZEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZEL_FUZZ needs Clang (libFuzzer)")
  endif()
  # Every library is instrumented for coverage; only the fuzz binaries link the
  # fuzzing engine (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(ZEL_SANITIZE OR ZEL_FUZZ)
  add_compile_options(-fsanitize=${ZEL_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${ZEL_SANITIZERS})
endif()

function(zel_warnings target)
  target_compile_options(${target} PRIVATE ${ZEL_WARNING_FLAGS})
endfunction()

# zel_library(NAME SOURCES ... DEPS ... [PRIVATE_DEPS ...])
# A static library with its public headers under include/.
function(zel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  zel_warnings(${name})
endfunction()

# zel_test(NAME SOURCES ... DEPS ...)
# One GoogleTest executable, each test registered with CTest.
function(zel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zel_platform_testing GTest::gmock GTest::gtest_main)
  zel_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# zel_benchmark(NAME SOURCES ... DEPS ...)
# A Google Benchmark program; built only when benchmarks are enabled. Every
# program is named zel_bench_<its source file under bench/>.
function(zel_benchmark name)
  if(NOT ZEL_BENCHMARKS)
    return()
  endif()
  if(NOT name MATCHES "^zel_bench_")
    message(FATAL_ERROR "benchmark program ${name} must be named zel_bench_<name>")
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  zel_warnings(${name})
endfunction()
