# Options shared by every target of the project.
add_library(qv_options INTERFACE)
target_compile_options(qv_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_include_directories(qv_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
# fmt, spdlog and nlohmann/json for every target, so that all of them compile with the same
# definitions and can share one precompiled header.
target_link_libraries(qv_options INTERFACE Threads::Threads nlohmann_json::nlohmann_json fmt::fmt
  spdlog::spdlog)
# What some pkg-config libraries add (-pthread defines _REENTRANT), for all: a precompiled
# header is only used where these match.
target_compile_options(qv_options INTERFACE -pthread)
target_compile_definitions(qv_options INTERFACE _FILE_OFFSET_BITS=64)
# Clang checks the locking rules that core/mutex.h's annotations state.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(qv_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety
    -Werror=thread-safety>)
endif()

# Sanitizers: every executable links their runtime; the code they instrument is the product's
# (qv_sanitize). Test sources stay uninstrumented under AddressSanitizer, which halves their
# compile; under ThreadSanitizer they are instrumented too, since a test's own atomics and
# threads take part in the races it looks for.
add_library(qv_sanitize INTERFACE)
if(QV_SANITIZE)
  # No vptr check: the web view's own C++ (JavaScriptCore) releases shared pointers through the
  # executable's exported, instrumented copy of libstdc++'s inline code, with objects of types
  # the check cannot know, and the first false report ends the process.
  target_compile_options(qv_sanitize INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(qv_options INTERFACE -fsanitize=address,undefined)
endif()
if(QV_TSAN)
  target_compile_options(qv_sanitize INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qv_options INTERFACE -fsanitize=thread)
endif()
# What the test targets add: line tables are enough for their stack traces.
add_library(qv_test_options INTERFACE)
target_compile_options(qv_test_options INTERFACE $<$<CONFIG:Debug>:-g1>)
if(QV_TSAN)
  target_link_libraries(qv_test_options INTERFACE qv_sanitize)
endif()

set(QV_CORE_LIBRARIES "" CACHE INTERNAL "")

# One precompiled header per build tree for the libraries and one for the tests: parsing the
# standard library and the JSON and formatting headers was most of each compile.
option(QV_PCH "Precompile the headers every target parses" ON)
if(QV_PCH)
  add_library(qv_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/anchor.cpp)
  target_link_libraries(qv_pch PRIVATE qv_options qv_sanitize)
  target_precompile_headers(qv_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/common.h)
  if(QV_WITH_TESTS)
    add_library(qv_pch_test OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/anchor.cpp)
    target_link_libraries(qv_pch_test PRIVATE qv_options qv_test_options GTest::gmock GTest::gtest)
    target_precompile_headers(qv_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/test.h)
  endif()
endif()

# qv_use_pch(target [TEST]): compile the C++ sources of a target with the shared header.
function(qv_use_pch target)
  if(NOT QV_PCH)
    return()
  endif()
  if("TEST" IN_LIST ARGN)
    target_precompile_headers(${target} REUSE_FROM qv_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM qv_pch)
  endif()
endfunction()

# Each library's sources compile in batches of a few files (one translation unit each), so the
# headers they share are parsed once per batch. Names private to a source file must therefore
# be unique within its library.
option(QV_UNITY "Compile the libraries' sources in batches" ON)

# qv_product_target(target): the sanitizers, the precompiled header and the batches of the
# product's own code.
function(qv_product_target target)
  target_link_libraries(${target} PRIVATE qv_sanitize)
  qv_use_pch(${target})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${QV_UNITY} UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# qv_library(name SOURCES a.cpp ... DEPS target ...): one static library of a subsystem.
# Without SOURCES it is a library of headers only (an INTERFACE library).
function(qv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE qv_options ${A_DEPS})
    set(QV_CORE_LIBRARIES ${QV_CORE_LIBRARIES} ${name} CACHE INTERNAL "")
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC qv_options ${A_DEPS})
  qv_product_target(${name})
  set(QV_CORE_LIBRARIES ${QV_CORE_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# qv_test(name SOURCES a_test.cpp ... DEPS target ... [LABELS l ...]): one GoogleTest executable.
# Its cases are registered with ctest one by one; the label "server" marks tests that need
# the servers of scripts/test-services.
function(qv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE qv_options qv_test_options qv_test_support ${A_DEPS} GTest::gmock
    GTest::gtest_main)
  qv_use_pch(${name} TEST)
  set(props TIMEOUT 300)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
