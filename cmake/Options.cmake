# Project-wide compile settings, applied through the vk-options interface target.

# Unity build: each target's sources are compiled in batches of up to 16 files, so Asio's and
# GoogleTest's headers are parsed, and their templates compiled, once per batch instead of once
# per file (a clean build in a third of the time). Names a file keeps to itself therefore differ
# from those of the other files of its target. -DVK_UNITY=OFF compiles file by file.
option(VK_UNITY "Compile each target's sources in batches (unity build)" ON)
if(VK_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
endif()
add_library(vk-options INTERFACE)
# GCC 12 misreads Asio's recycling allocator for coroutine frames as a new/free mismatch.
# In a batch every file but the first counts as an included header, for which GCC warns about
# coroutine frames holding types of the file's anonymous namespace: meaningless there.
target_compile_options(vk-options INTERFACE -Wall -Wextra -Werror
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:${VK_UNITY}>>:-Wno-subobject-linkage>)
target_compile_definitions(vk-options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_include_directories(vk-options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vk-options INTERFACE Boost::boost Threads::Threads fmt::fmt)

if(VK_SANITIZE)
  # clang 14 cannot emit its call-type check (-fsanitize=function, which GCC's UBSan does not
  # have) for coroutines: "Cannot represent a difference across sections".
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VK_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
endif()

# vk_add_test(NAME sources... LIBS libs...) builds one GoogleTest binary and registers its cases with ctest.
function(vk_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE vk-options GTest::gtest GTest::gtest_main ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)  # "support/..."
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# lld links in seconds what GNU ld takes minutes for (hundreds of test and fuzz executables).
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" VK_LINKER_LLD)
if(VK_LINKER_LLD)
  add_link_options(-fuse-ld=lld)
endif()
