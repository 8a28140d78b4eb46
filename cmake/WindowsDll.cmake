# kvo_windows_dll(target NAME name DIRECTORY dir [UNDECORATED])
# A DLL named as Windows loaders look for it (no "lib" prefix), built into
# dir. UNDECORATED exports its __stdcall functions under their bare names on
# x86, as the simulator's own libraries do.
function(kvo_windows_dll target)
  cmake_parse_arguments(D "UNDECORATED" "NAME;DIRECTORY" "" ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${D_NAME} PREFIX "" SUFFIX ".dll"
    RUNTIME_OUTPUT_DIRECTORY ${D_DIRECTORY}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(D_UNDECORATED AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_link_options(${target} PRIVATE -Wl,--kill-at)
  endif()
endfunction()
