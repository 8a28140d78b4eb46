# kvo_windows_dll(target NAME name DIRECTORY dir [UNDECORATED] [SPLIT_DEBUG])
# A DLL named as Windows loaders look for it (no "lib" prefix), built into
# dir. UNDECORATED exports its __stdcall functions under their bare names on
# x86, as the simulator's own libraries do. SPLIT_DEBUG is for what users
# install (kvo_windows_split_debug, below).
function(kvo_windows_dll target)
  cmake_parse_arguments(D "UNDECORATED;SPLIT_DEBUG" "NAME;DIRECTORY" "" ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${D_NAME} PREFIX "" SUFFIX ".dll"
    RUNTIME_OUTPUT_DIRECTORY ${D_DIRECTORY}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(D_UNDECORATED AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_link_options(${target} PRIVATE -Wl,--kill-at)
  endif()
  if(D_SPLIT_DEBUG)
    kvo_windows_split_debug(${target} DIRECTORY ${D_DIRECTORY} FILE ${D_NAME}.dll)
  endif()
endfunction()

# kvo_windows_split_debug(target DIRECTORY dir FILE name): the Windows file
# `name` that `target` builds into dir leaves the build stripped, its debug
# information in <name>.debug beside it, which a debugger finds through the
# file's debug link.
function(kvo_windows_split_debug target)
  cmake_parse_arguments(S "" "DIRECTORY;FILE" "" ${ARGN})
  # The host's objcopy may not know PE at all; the cross build's own does.
  if(KVO_MINGW_TRIPLE)
    set(objcopy ${KVO_MINGW_TRIPLE}-objcopy)
  else()
    set(objcopy ${CMAKE_OBJCOPY})
  endif()
  if(NOT objcopy)
    message(FATAL_ERROR "kvo_windows_split_debug(${target}): no objcopy for this build")
  endif()
  # In the file's folder, so that the link names the debug file alone and a
  # debugger looks for it beside the file wherever that is installed.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${objcopy} --only-keep-debug ${S_FILE} ${S_FILE}.debug
    COMMAND ${objcopy} --strip-unneeded --add-gnu-debuglink=${S_FILE}.debug ${S_FILE}
    WORKING_DIRECTORY ${S_DIRECTORY}
    BYPRODUCTS ${S_DIRECTORY}/${S_FILE}.debug
    COMMENT "Debug information of ${S_FILE} into ${S_FILE}.debug"
    VERBATIM)
endfunction()
