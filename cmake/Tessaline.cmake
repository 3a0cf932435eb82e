# One static library per source folder; every .cpp in the folder belongs to it.
function(tess_folder_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT _srcs)
    # A folder whose code has not been written yet still gives a linkable target.
    set(_srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${_srcs})
  target_link_libraries(${name} PUBLIC Threads::Threads ${ARGN})
endfunction()

# Whether a test program is left out of this build: the ThreadSanitizer build leaves out the
# programs of TESS_THREAD_FREE_TESTS (tests/CMakeLists.txt), which start no thread and run no
# program that does, so TSan has nothing to watch in them. Every other program is built.
function(tess_test_left_out name out)
  set(${out} FALSE PARENT_SCOPE)
  if(TESS_SANITIZE MATCHES "thread" AND name IN_LIST TESS_THREAD_FREE_TESTS)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# The environment of every test. ImageMagick, which tests run to make pictures, starts a thread per
# core that spins at its barriers: on a loaded machine a 20x20 picture then takes longer than the
# hang ceiling.
set(TESS_TEST_ENVIRONMENT "MAGICK_THREAD_LIMIT=1")

# One GoogleTest program per test folder.
function(tess_folder_tests name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  tess_test_left_out(${name} _out)
  if(NOT _srcs OR _out)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main ${ARGN})
  target_compile_definitions(${name} PRIVATE
    TESS_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TESS_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ENVIRONMENT "${TESS_TEST_ENVIRONMENT}")
endfunction()

# A program of the product: it carries the product version in its ELF note (cmake/VersionNote.cpp).
function(tess_program_version target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/VersionNote.cpp)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/cmake/VersionNote.cpp TARGET_DIRECTORY ${target}
    PROPERTIES COMPILE_DEFINITIONS "TESS_PROGRAM_VERSION=${PROJECT_VERSION}")
endfunction()

# A test program that starts a heavy real server once for all its tests (a GoogleTest
# environment): CTest runs it whole, as one test, so the server starts once. A long one is cut
# into SHARDS runs of every SHARDS-th test (GoogleTest's sharding), each with its own server: a
# slow or loaded machine then meets each run's ceiling as it meets any other test's, and the
# runs share the cores.
function(tess_server_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 _st "" "SHARDS" "")
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  tess_test_left_out(${name} _out)
  if(NOT _srcs OR _out)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main ${_st_UNPARSED_ARGUMENTS})
  target_compile_definitions(${name} PRIVATE
    TESS_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TESS_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT _st_SHARDS OR _st_SHARDS LESS 2)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "${TESS_TEST_ENVIRONMENT}")
    return()
  endif()
  math(EXPR _last "${_st_SHARDS} - 1")
  foreach(_i RANGE ${_last})
    add_test(NAME ${name}/${_i} COMMAND ${name})
    set_tests_properties(${name}/${_i} PROPERTIES TIMEOUT 300 ENVIRONMENT
      "${TESS_TEST_ENVIRONMENT};GTEST_TOTAL_SHARDS=${_st_SHARDS};GTEST_SHARD_INDEX=${_i}")
  endforeach()
endfunction()
