# morvaine_soname(<out-var> <library-file>)
#   The soname of a shared library the build found: what a program that opens the
#   library itself (rather than linking it) passes to dlopen, so that it gets the ABI
#   it was compiled against. The file's own name when it records none.
function(morvaine_soname out file)
  file(REAL_PATH "${file}" real)
  get_filename_component(soname "${real}" NAME)
  if(CMAKE_OBJDUMP)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${real}" OUTPUT_VARIABLE headers ERROR_QUIET)
    if(headers MATCHES "SONAME +([^\n ]+)")
      set(soname "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(${out} "${soname}" PARENT_SCOPE)
endfunction()
