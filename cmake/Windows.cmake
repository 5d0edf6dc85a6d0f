# The Windows configuration: the system's code against the real SDK, with
# platform/ left out (its win.h then includes the SDK; see platform/sdk/).
if(BM_SANITIZE OR BM_FUZZ)
  message(FATAL_ERROR "The sanitizer and fuzz builds are Linux builds")
endif()

# No Windows library by default: each target names its own (WINLIBS of
# bm_library), so the import check below proves the list.
set(CMAKE_C_STANDARD_LIBRARIES "")
set(CMAKE_CXX_STANDARD_LIBRARIES "")

# What the platform library gives on Linux the SDK gives here: only the
# include path of platform/win.h remains.
add_library(bm_platform INTERFACE)
target_include_directories(bm_platform INTERFACE ${PROJECT_SOURCE_DIR})
add_library(bm_platform_ui INTERFACE)
target_link_libraries(bm_platform_ui INTERFACE bm_platform)

# Two functions wintrust.dll exports that mingw's import library lacks: an
# import library of our own for them.
set(_wintrust_more ${PROJECT_BINARY_DIR}/libbm_wintrust_more.a)
add_custom_command(OUTPUT ${_wintrust_more}
  COMMAND ${CMAKE_DLLTOOL} -d ${PROJECT_SOURCE_DIR}/platform/sdk/wintrust_more.def -l ${_wintrust_more}
  DEPENDS ${PROJECT_SOURCE_DIR}/platform/sdk/wintrust_more.def
  VERBATIM)
add_custom_target(bm_wintrust_more_implib DEPENDS ${_wintrust_more})
add_library(bm_wintrust INTERFACE)
target_link_libraries(bm_wintrust INTERFACE ${_wintrust_more} wintrust)
add_dependencies(bm_wintrust bm_wintrust_more_implib)

# The programs' entry is wmain, which mingw reaches through -municode.
add_library(bm_wmain INTERFACE)
target_link_options(bm_wmain INTERFACE -municode)

# DirectWrite's interface ids, which no mingw-w64 library defines.
add_library(bm_dwrite_ids STATIC ${PROJECT_SOURCE_DIR}/platform/sdk/dwrite_ids.cpp)

# The same for the Windows Defender Firewall's policy objects.
add_library(bm_netfw_ids STATIC ${PROJECT_SOURCE_DIR}/platform/sdk/netfw_ids.cpp)

# GoogleTest from Debian's source, built with the same compiler.
if(BM_TESTS)
  set(BM_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${BM_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(_gt gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${_gt})
      add_library(GTest::${_gt} ALIAS ${_gt})
    endif()
  endforeach()
endif()

# The programs, the build's tools, the test programs and the test helpers
# take the precompiled headers of the system's own code too: each of their
# files parsed the whole SDK alone, twice the time of a file that loads
# them. GoogleTest and the two files that define interface ids, which must
# see the SDK's headers after initguid.h, compile as they are. Done once
# every folder has added its targets.
function(bm_windows_pch_everywhere dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    get_target_property(_own ${_t} PRECOMPILE_HEADERS)
    get_target_property(_reused ${_t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(_type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$" AND NOT _own AND NOT _reused
       AND NOT _t MATCHES "^(gtest|gtest_main|gmock|gmock_main|bm_dwrite_ids|bm_netfw_ids)$")
      target_precompile_headers(${_t} REUSE_FROM bm_product_pch)
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub ${_subdirs})
    bm_windows_pch_everywhere(${_sub})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL bm_windows_pch_everywhere ${PROJECT_SOURCE_DIR})
