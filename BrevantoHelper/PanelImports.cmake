# Run after the panel module is linked: writes what the executable must provide for it.
# Kept for start-up: exporting only these keeps the loader's table small (scripts/bench row
# "start-up: spawn to control listener ready"); tests/app's PanelModuleTest and the desktop
# end-to-end test fail when the module cannot bind to a symbol it needs.
#   <OUT>.ld    EXTERN() of every symbol the module takes from elsewhere, so that the objects
#               defining them are linked into the executable from the archives;
#   <OUT>.list  a dynamic list of every symbol the module names, so that the executable exports
#               exactly those it defines (one copy of each static for both) and no others.
# Usage: cmake -DNM=<nm> -DMODULE=<module> -DOUT=<prefix> -P PanelImports.cmake
foreach(kind undefined defined)
  execute_process(COMMAND ${NM} -D --${kind}-only --format=just-symbols ${MODULE}
                  OUTPUT_VARIABLE _out RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${NM} cannot read ${MODULE}")
  endif()
  string(REGEX REPLACE "@[^\n]*" "" _out "${_out}")
  string(REGEX REPLACE "\n$" "" _out "${_out}")
  string(REPLACE "\n" ";" _${kind} "${_out}")
endforeach()
list(REMOVE_DUPLICATES _undefined)

# Weak references (the C runtime's __gmon_start__, _ITM_*) stay weak: EXTERN() would make them
# strong undefined symbols that lld refuses to leave unresolved.
execute_process(COMMAND ${NM} -D --undefined-only --format=posix ${MODULE} OUTPUT_VARIABLE _out)
string(REGEX MATCHALL "[^\n]+ [wv]( [^\n]*)?" _weak "${_out}")
set(_strong ${_undefined})
foreach(_line IN LISTS _weak)
  string(REGEX REPLACE "[@ ].*" "" _name "${_line}")
  list(REMOVE_ITEM _strong ${_name})
endforeach()

string(REPLACE ";" "\n  " _lines "${_strong}")
set(_script "EXTERN(\n  ${_lines}\n)\n")
set(_all ${_undefined} ${_defined})
list(REMOVE_DUPLICATES _all)
string(REPLACE ";" ";\n  " _lines "${_all}")
set(_list "{\n  ${_lines};\n};\n")

# Unchanged files keep their time, so the executable is relinked only when the module's needs change.
foreach(_pair "ld;_script" "list;_list")
  list(GET _pair 0 _ext)
  list(GET _pair 1 _var)
  set(_file ${OUT}.${_ext})
  set(_old "")
  if(EXISTS ${_file})
    file(READ ${_file} _old)
  endif()
  if(NOT _old STREQUAL ${_var})
    file(WRITE ${_file} "${${_var}}")
  endif()
endforeach()
