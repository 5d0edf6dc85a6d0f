# Writes a header that defines NAME as the wide-string SHA-256 of FILE:
# cmake -DFILE=... -DOUT=... -DNAME=... -P FileHash.cmake
file(SHA256 "${FILE}" _hash)
set(_text "// Made by the build from the file it names; do not edit.\n#define ${NAME} L\"${_hash}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE "${OUT}" "${_text}")
endif()
