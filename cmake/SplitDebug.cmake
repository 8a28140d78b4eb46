# kvo_split_debug(target [DEBUG_FILE name]): for what Linux users install. With
# KVO_SPLIT_DEBUG on (the linux preset), the target leaves the build without
# its debug information, which goes into DEBUG_FILE beside it (default: the
# file's own name plus .debug); the file's debug link names it, so a debugger
# finds it beside the file wherever the two are installed.
option(KVO_SPLIT_DEBUG "Linux builds: split the debug information off what is installed" OFF)

function(kvo_split_debug target)
  cmake_parse_arguments(S "" "DEBUG_FILE" "" ${ARGN})
  if(NOT KVO_SPLIT_DEBUG)
    return()
  endif()
  if(NOT S_DEBUG_FILE)
    set(S_DEBUG_FILE $<TARGET_FILE_NAME:${target}>.debug)
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "kvo_split_debug(${target}): this build found no objcopy")
  endif()
  # Where the target is built (its output folder, else the default).
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  else()
    get_target_property(dir ${target} LIBRARY_OUTPUT_DIRECTORY)
  endif()
  if(NOT dir)
    set(dir ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  # In the file's folder, so that the link names the debug file alone.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}> ${S_DEBUG_FILE}
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=${S_DEBUG_FILE} $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY ${dir}
    BYPRODUCTS ${dir}/${S_DEBUG_FILE}
    COMMENT "Debug information of ${target} into ${S_DEBUG_FILE}"
    VERBATIM)
endfunction()
