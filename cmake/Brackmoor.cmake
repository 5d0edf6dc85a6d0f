# The standard library's most used headers and platform/win.h (on Windows
# all of the SDK's headers, on Linux all of the stand-in's declarations):
# what nearly every file of the system's own code includes first.
set(BM_COMMON_HEADERS <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex> <string>
  <unordered_map> <vector> "${PROJECT_SOURCE_DIR}/platform/win.h")

# clang's precompiled headers record their headers' file times and refuse a
# header touched since; one a compiler cache restores keeps the times of the
# build that made it. Without them, only the contents count.
function(bm_pch_without_time target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

# How the system's own code compiles in the Windows build and the checking
# one, which compile all of it: the common headers precompiled once. Parsing
# them was most of every file's compile time on Windows and a fifth to a
# third of it in the checking build. The platform layer's own code includes
# the machine's headers before the stand-in's declarations, which must
# follow them, and its libraries compile with options of their own: each
# precompiles the standard library's headers alone, for itself. The
# optimised build compiles without them, so a missing include still fails
# somewhere. Under a compiler cache the checking build does without them
# by default (BM_PRECOMPILED_HEADERS): a precompiled header holds its
# checkout's paths, so the cache would no longer share the objects of
# unchanged files between checkouts, which saves more. Test code takes them
# in every checking build (bm_test_code), so only the system's own code
# compiles differently there, and the Windows build force-includes the same
# headers into it. The ThreadSanitizer build, which compiles the platform
# layer, the engine and the host once more, takes them as the checking one.
function(bm_product_code target)
  if(NOT WIN32 AND (NOT BM_PRECOMPILED_HEADERS OR NOT (BM_SANITIZE OR BM_TSAN)))
    return()
  endif()
  if(NOT WIN32 AND target MATCHES "^bm_platform")
    set(_headers ${BM_COMMON_HEADERS})
    list(FILTER _headers EXCLUDE REGEX "win\\.h$")
    target_precompile_headers(${target} PRIVATE ${_headers})
    bm_pch_without_time(${target})
    return()
  endif()
  if(NOT TARGET bm_product_pch)
    add_library(bm_product_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/product_pch.cpp)
    if(NOT WIN32)
      # Made for the checking build's shared libraries, whose code is
      # position-independent: a precompiled header serves only code
      # compiled as it was.
      set_target_properties(bm_product_pch PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
    target_include_directories(bm_product_pch PUBLIC ${PROJECT_SOURCE_DIR})
    target_precompile_headers(bm_product_pch PRIVATE ${BM_COMMON_HEADERS})
    bm_pch_without_time(bm_product_pch)
  endif()
  target_precompile_headers(${target} REUSE_FROM bm_product_pch)
endfunction()

# A DLL that only checks imports exports nothing: by default the linker
# would export every symbol of the library and write them all into an import
# library, which took as long as the link itself. What it links and every
# reference it must resolve stay the same.
function(bm_imports_check_only target)
  target_link_options(${target} PRIVATE LINKER:--exclude-all-symbols)
endfunction()

# One library per folder (static; shared in the instrumented test builds,
# where some two hundred test programs would otherwise each carry a copy): every .cpp directly in the folder, and in
# each of the AREAS sub-folders given (the platform layer's Windows areas).
# WINLIBS are the Windows libraries it needs, linked in the Windows build only.
# STATIC: always a static library. The user interface's folders call each
# other (the controller opens dialogs and draws pages; they take the
# controller), a cycle that only static libraries may form. In the
# instrumented builds the cycle's folders make one shared library together
# instead, which each of their names stands for: the hundred test programs
# of the user interface then link it rather than each carrying all of it.
set(BM_UI_CYCLE bm_ui_app bm_ui_dialogs bm_ui_pages)
function(bm_library name)
  cmake_parse_arguments(ARG "STATIC" "" "DEPS;AREAS;WINLIBS" ${ARGN})
  if(WIN32)
    list(APPEND ARG_DEPS ${ARG_WINLIBS})
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_area ${ARG_AREAS})
    file(GLOB _area_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_area}/*.cpp)
    list(APPEND _srcs ${_area_srcs})
  endforeach()
  if(_srcs AND ARG_STATIC AND BM_LIBRARY_KIND STREQUAL "SHARED")
    set(_outside ${ARG_DEPS})
    list(REMOVE_ITEM _outside ${BM_UI_CYCLE})
    add_library(${name}_objects OBJECT ${_srcs})
    set_target_properties(${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(${name}_objects PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name}_objects PUBLIC ${_outside})
    bm_product_code(${name}_objects)
    if(NOT TARGET bm_ui_cycle)
      add_library(bm_ui_cycle SHARED)
    endif()
    target_sources(bm_ui_cycle PRIVATE $<TARGET_OBJECTS:${name}_objects>)
    target_link_libraries(bm_ui_cycle PUBLIC ${_outside})
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE bm_ui_cycle)
  elseif(_srcs)
    set(_kind ${BM_LIBRARY_KIND})
    if(ARG_STATIC)
      set(_kind STATIC)
    endif()
    add_library(${name} ${_kind} ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    bm_product_code(${name})
    if(WIN32 AND ARG_STATIC)
      # A library of the cycle comes into any link a second time through its
      # partner, where a whole archive would define everything twice: its
      # check links the library's own objects and takes the rest as any
      # program.
      add_library(${name}_imports SHARED ${PROJECT_SOURCE_DIR}/cmake/imports_check.cpp $<TARGET_OBJECTS:${name}>)
      set_target_properties(${name}_imports PROPERTIES DEFINE_SYMBOL "")
      target_link_libraries(${name}_imports PRIVATE ${ARG_DEPS})
      bm_imports_check_only(${name}_imports)
    elseif(WIN32)
      # The whole library linked into a DLL: a Windows function that no
      # linked import library provides fails here, before a program needs it.
      add_library(${name}_imports SHARED ${PROJECT_SOURCE_DIR}/cmake/imports_check.cpp)
      target_link_libraries(${name}_imports PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
      bm_imports_check_only(${name}_imports)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

find_package(GTest QUIET)

# How test code compiles in the checking build: without libFuzzer's
# coverage, which only the code under test needs, and with GoogleTest's
# headers and the common ones precompiled once for all test programs.
# Together they more than halve the time of compiling a test file there.
function(bm_test_code target)
  if(NOT WIN32 AND NOT BM_SANITIZE AND NOT BM_TSAN AND NOT BM_FUZZ AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    # In an optimised build only the code under test needs to be as it
    # ships: the tests' own code compiles unoptimised, in a fraction of the
    # time, and takes the tests' precompiled headers, made unoptimised too.
    target_compile_options(${target} PRIVATE -O0)
    bm_tests_pch(${target})
    return()
  endif()
  if(NOT BM_FUZZ OR WIN32)
    return()
  endif()
  target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  bm_tests_pch(${target})
endfunction()

# GoogleTest's headers and the common ones, precompiled once for the
# checking build's test and benchmark programs and the optimised build's
# test programs.
function(bm_tests_pch target)
  if(NOT TARGET bm_tests_pch)
    add_library(bm_tests_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/tests_pch.cpp)
    target_link_libraries(bm_tests_pch PUBLIC GTest::gtest GTest::gmock)
    target_include_directories(bm_tests_pch PUBLIC ${PROJECT_SOURCE_DIR})
    if(BM_FUZZ)
      target_compile_options(bm_tests_pch PRIVATE -fno-sanitize=fuzzer-no-link)
    else()
      target_compile_options(bm_tests_pch PRIVATE -O0)
    endif()
    bm_pch_without_time(bm_tests_pch)
    target_precompile_headers(bm_tests_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${BM_COMMON_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM bm_tests_pch)
endfunction()

# How benchmark code compiles in the checking build, which only checks that
# it still builds and never runs it: as test code there, without libFuzzer's
# coverage and with the tests' precompiled headers. Every other build
# compiles it as it is measured.
function(bm_bench_code target)
  if(NOT BM_FUZZ OR WIN32)
    return()
  endif()
  target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  bm_tests_pch(${target})
endfunction()

# One test program per tests/*_test.cpp file, so a broken area fails alone.
# DIR names a sub-folder whose tests/ to use (default: this folder).
# WINE: in the Windows build, the test files that include nothing of
# platform/ (no simulated machine) are built too and run under Wine.
# WINE_FILES: only these test files (names in tests/) run under Wine, without
# the folder's support files; for a folder whose other tests need the machine.
function(bm_tests lib)
  cmake_parse_arguments(ARG "WINE" "DIR" "WINE_FILES" ${ARGN})
  if(NOT BM_TESTS)
    return()
  endif()
  if(WIN32 AND NOT ARG_WINE AND NOT ARG_WINE_FILES)
    return()
  endif()
  set(_dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_DIR)
    set(_dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${_dir}/tests/*_test.cpp)
  file(GLOB _support CONFIGURE_DEPENDS ${_dir}/tests/support/*.cpp)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_dir})
  string(REPLACE "/" "_" _prefix ${_rel})
  set(_testsupport bm_testsupport)
  if(WIN32 AND ARG_WINE_FILES)
    set(_testsupport)
    set(_support)
    set(_tests)
    foreach(_f ${ARG_WINE_FILES})
      list(APPEND _tests ${_dir}/tests/${_f})
    endforeach()
  elseif(WIN32)
    set(_testsupport)
    foreach(_f ${_support})
      file(STRINGS ${_f} _sim REGEX "^#include \"platform/")
      if(_sim)
        set(_tests)
      endif()
    endforeach()
    foreach(_f ${_tests})
      file(STRINGS ${_f} _sim REGEX "^#include \"platform/")
      if(_sim)
        list(REMOVE_ITEM _tests ${_f})
      endif()
    endforeach()
  endif()
  # The folder's test helpers are compiled once for all its test programs.
  if(_tests AND _support)
    add_library(${_prefix}_tests_support STATIC ${_support})
    target_link_libraries(${_prefix}_tests_support PUBLIC ${lib} ${_testsupport} GTest::gtest GTest::gmock)
    bm_test_code(${_prefix}_tests_support)
    set(_testsupport ${_prefix}_tests_support)
  endif()
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    set(_target ${_prefix}_${_n})
    add_executable(${_target} ${_t})
    target_link_libraries(${_target} PRIVATE ${lib} ${_testsupport} GTest::gtest GTest::gmock GTest::gtest_main)
    bm_test_code(${_target})
    add_test(NAME ${_target} COMMAND ${_target})
    set(_env "WINSIM_TEST_TOOLS=${PROJECT_BINARY_DIR}/platform/tools")
    if(BM_SANITIZE)
      list(APPEND _env "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp")
    endif()
    set_tests_properties(${_target} PROPERTIES TIMEOUT 600 ENVIRONMENT "${_env}")
  endforeach()
endfunction()

# Tests that start the system's programs (or test programs standing in for
# them) are labelled "program": the test command runs them once more against
# an optimised build, made as the programs ship. Called in the folder that
# adds the tests.
function(bm_program_tests)
  foreach(_t ${ARGN})
    if(TEST ${_t})
      set_property(TEST ${_t} APPEND PROPERTY LABELS program)
    endif()
  endforeach()
endfunction()

# A libFuzzer target beside the parser it exercises; CI runs each one briefly.
function(bm_fuzz name src lib)
  if(NOT BM_FUZZ)
    return()
  endif()
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${lib})
endfunction()
