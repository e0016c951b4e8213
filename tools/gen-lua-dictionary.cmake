# Writes the dissector with the element dictionary built in: every entry of
# the library's element table (IN_TABLE) becomes a line of a Lua table put
# in place of the "--@ELEMENT_DICTIONARY@" line of the dissector source
# (IN_LUA). Run at build time whenever either file changes, so the
# dissector's descriptions and types are always the library's.
#   cmake -DIN_TABLE=... -DIN_LUA=... -DOUT_LUA=... -P gen-lua-dictionary.cmake
# A CMake list is split at semicolons: they are kept as a placeholder
# while the text is cut into lines.
file(READ "${IN_TABLE}" table)
string(REPLACE ";" "@SEMICOLON@" table "${table}")
string(REPLACE "\n" ";" lines "${table}")
set(entries "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*//" OR line MATCHES "^[ \t]*$")
    continue()
  endif()
  if(NOT line MATCHES "^[ \t]*\\{([0-9]+), \"([A-Za-z0-9_]+)\", ([0-9]+), \"([0-9.]+)\", \"([^\"\\\\]*)\"\\},[ \t]*$")
    message(FATAL_ERROR "${IN_TABLE}: line not understood: ${line}")
  endif()
  string(REPLACE "@SEMICOLON@" ";" description "${CMAKE_MATCH_5}")
  string(APPEND entries "  [${CMAKE_MATCH_1}] = { ${CMAKE_MATCH_3}, \"${description}\", \"${CMAKE_MATCH_2}\", \"${CMAKE_MATCH_4}\" },\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${IN_TABLE}: no element entries")
endif()
file(READ "${IN_LUA}" lua)
string(FIND "${lua}" "--@ELEMENT_DICTIONARY@" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${IN_LUA}: no --@ELEMENT_DICTIONARY@ line")
endif()
string(REPLACE "--@ELEMENT_DICTIONARY@"
  "-- ${count} entries from src/Conn/Conn_DictionaryTable.inc: [number] = { type, description, symbol, version }\n${entries}"
  lua "${lua}")
file(WRITE "${OUT_LUA}.tmp" "${lua}")
file(RENAME "${OUT_LUA}.tmp" "${OUT_LUA}")
