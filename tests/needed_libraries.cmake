# Fails unless the ELF file BINARY names libc.so.6 as the only library it
# needs, read with READELF (the target's own readelf in a cross build).
#
#   cmake -DREADELF=readelf -DBINARY=build/roomwarden -P tests/needed_libraries.cmake
execute_process(COMMAND ${READELF} -d ${BINARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${BINARY} failed: ${status}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" lines "${dynamic}")
set(needed)
foreach(line IN LISTS lines)
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${line}")
  list(APPEND needed ${library})
endforeach()
if(NOT needed STREQUAL "libc.so.6")
  list(JOIN needed " " named)
  message(FATAL_ERROR "${BINARY} needs ${named}, not libc.so.6 alone")
endif()
