# The instrumented builds' libraries and programs with their relative
# relocations packed (DT_RELR). libFuzzer's table of covered places and the
# sanitizers' data about each check and global give each library hundreds
# of thousands of them, which every start of every test program applied one
# by one from a table of 24 bytes each (13 MB for the platform layer alone);
# packed, the table is some eighty times smaller. lld 14 packs them but does
# not add the C library's version that the loader requires beside them: a
# small object names it. Taken only where a library and a program packed so
# run here, which each configuring tries.
function(bm_packed_relocations)
  set(_dir ${PROJECT_BINARY_DIR}/packed-relocations)
  set(_src ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/relr)
  set(_pack -fuse-ld=lld -Wl,--pack-dyn-relocs=relr ${_dir}/dt_relr.o)
  file(MAKE_DIRECTORY ${_dir})
  execute_process(
    COMMAND ${CMAKE_C_COMPILER} -c ${_src}/dt_relr.c -o ${_dir}/dt_relr.o
    RESULT_VARIABLE _object OUTPUT_QUIET ERROR_QUIET)
  if(_object EQUAL 0)
    execute_process(
      COMMAND ${CMAKE_C_COMPILER} -fPIC -shared ${_src}/lib.c ${_pack} -o ${_dir}/libcheck.so
      RESULT_VARIABLE _lib OUTPUT_QUIET ERROR_QUIET)
    execute_process(
      COMMAND ${CMAKE_C_COMPILER} ${_src}/main.c ${_pack} ${_dir}/libcheck.so -Wl,-rpath,${_dir} -o ${_dir}/check
      RESULT_VARIABLE _exe OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(_object EQUAL 0 AND _lib EQUAL 0 AND _exe EQUAL 0)
    execute_process(COMMAND ${_dir}/check RESULT_VARIABLE _run OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(_run STREQUAL "0")
    message(STATUS "Packed relative relocations: yes")
    add_link_options(LINKER:--pack-dyn-relocs=relr ${_dir}/dt_relr.o)
  else()
    message(STATUS "Packed relative relocations: no")
  endif()
endfunction()
