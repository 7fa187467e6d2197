# Fails unless PLUGIN exports exactly VSTPluginMain and main. A Linux plug-in is
# read with NM; a Windows one with OBJDUMP, and it must also import from no DLL
# but KERNEL32 and msvcrt, which every Windows has.

# Runs a listing tool on PLUGIN.
function(listing out)
  execute_process(COMMAND ${ARGN} ${PLUGIN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed on ${PLUGIN}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The sorted names in `text`: lines matching `line`, less what matches `lead`.
function(names out text line lead)
  string(REGEX MATCHALL "${line}" lines "${text}")
  set(found "")
  foreach(l IN LISTS lines)
    string(REGEX REPLACE "${lead}" "" name "${l}")
    list(APPEND found ${name})
  endforeach()
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(expect what got wanted)
  if(NOT got STREQUAL wanted)
    message(FATAL_ERROR "${PLUGIN} ${what}: ${got}")
  endif()
endfunction()

if(DEFINED OBJDUMP)
  listing(text ${OBJDUMP} -p)
  # Exported names follow the "[Ordinal/Name Pointer] Table" line, one "[ n] name" a line.
  string(FIND "${text}" "[Ordinal/Name Pointer] Table" at)
  set(table "")
  if(at GREATER -1)
    string(SUBSTRING "${text}" ${at} -1 table)
  endif()
  names(exports "${table}" "\n[ \t]*\\[ *[0-9]+\\] [^\n]+" "^\n[ \t]*\\[ *[0-9]+\\] ")
  names(imports "${text}" "DLL Name: [^\n]+" "^DLL Name: ")
  string(TOUPPER "${imports}" imports)
  expect("imports from" "${imports}" "KERNEL32.DLL;MSVCRT.DLL")
else()
  listing(text ${NM} -D --defined-only)
  names(exports "${text}" "[^\n]+" "^.* ")
endif()
expect("exports" "${exports}" "VSTPluginMain;main")
