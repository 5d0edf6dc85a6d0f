# Writes a header that defines NAME as the wide-string SHA-256 of FILE and,
# when SIZE_NAME is given, SIZE_NAME as its size in bytes:
# cmake -DFILE=... -DOUT=... -DNAME=... [-DSIZE_NAME=...] -P FileHash.cmake
file(SHA256 "${FILE}" _hash)
set(_text "// Made by the build from the file it names; do not edit.\n#define ${NAME} L\"${_hash}\"\n")
if(SIZE_NAME)
  file(SIZE "${FILE}" _size)
  string(APPEND _text "#define ${SIZE_NAME} ${_size}ull\n")
endif()
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE "${OUT}" "${_text}")
endif()
