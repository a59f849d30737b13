# Options shared by every target of the project.
add_library(qv_options INTERFACE)
target_compile_options(qv_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_include_directories(qv_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qv_options INTERFACE Threads::Threads)
if(QV_SANITIZE)
  target_compile_options(qv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(qv_options INTERFACE -fsanitize=address,undefined)
endif()
if(QV_TSAN)
  target_compile_options(qv_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qv_options INTERFACE -fsanitize=thread)
endif()

set(QV_CORE_LIBRARIES "" CACHE INTERNAL "")

# qv_library(name SOURCES a.cpp ... DEPS target ...): one static library of a subsystem.
function(qv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC qv_options ${A_DEPS})
  set(QV_CORE_LIBRARIES ${QV_CORE_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# qv_test(name SOURCES a_test.cpp ... DEPS target ... [LABELS l ...]): one GoogleTest executable.
# Its cases are registered with ctest one by one; the label "server" marks tests that need
# the servers of scripts/test-services.
function(qv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE qv_options qv_test_support ${A_DEPS} GTest::gmock GTest::gtest_main)
  set(props TIMEOUT 300)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
