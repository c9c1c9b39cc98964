# Shared compile settings and helpers for every target of the project.

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
                    -Wno-missing-field-initializers)
# GCC 12 reports false positives from inside libstdc++'s string code when
# optimising (its -Wrestrict and -Wstringop-overflow on std::string copies).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict -Wno-stringop-overflow)
endif()
# Source paths in __FILE__ are relative to the repository, so error locations
# and their per-file tags do not depend on where the tree is checked out.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")

if(PFT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(PFT_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The test executables of the thread-heavy code, run again under
# ThreadSanitizer: their tests carry the CTest label "threads" and the target
# thread_tests builds just them (scripts/test).
set(PFT_THREAD_TESTS rux_io_tests common_tests cairn_client_tests)

# pft_test(NAME SOURCES... LIBS libs...)
# One GoogleTest executable whose tests are registered one by one with CTest.
function(pft_test name)
  if(NOT PFT_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(label "")
  if(name IN_LIST PFT_THREAD_TESTS)
    set(label LABELS threads)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "PFT_TEST_DATA=${CMAKE_SOURCE_DIR}/testing" ${label})
endfunction()
