# Windows programs run under Wine, in a prefix inside the build tree, with one
# persistent wineserver per ctest run (the WinePrefix fixture).
set(KVO_SCRIPTS ${CMAKE_SOURCE_DIR}/scripts)
# Wine copies about 1.3 GB of its own files into every prefix, the same in
# each; the prefixes of the build trees under build/ link theirs to one copy
# kept in build/wine-shared. A tree elsewhere keeps that copy in itself.
get_filename_component(kvo_tree_parent ${CMAKE_BINARY_DIR} DIRECTORY)
if(kvo_tree_parent STREQUAL "${CMAKE_SOURCE_DIR}/build")
  set(kvo_wine_shared_default ${CMAKE_SOURCE_DIR}/build/wine-shared)
else()
  set(kvo_wine_shared_default ${CMAKE_BINARY_DIR}/wine-shared)
endif()
set(KVO_WINE_SHARED ${kvo_wine_shared_default} CACHE PATH
    "folder whose files the Wine prefixes of this tree link Wine's own files to")

if(CMAKE_CROSSCOMPILING AND WIN32)
  set(KVO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    set(KVO_WINE_LAUNCHER wine)
  else()
    set(KVO_WINE_LAUNCHER wine64)
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${KVO_SCRIPTS}/wine-run;${KVO_WINEPREFIX};${KVO_WINE_LAUNCHER})

  add_test(NAME wine.prefix.start
           COMMAND ${KVO_SCRIPTS}/wine-prefix start ${KVO_WINEPREFIX} ${KVO_WINE_SHARED})
  set_tests_properties(wine.prefix.start PROPERTIES FIXTURES_SETUP WinePrefix
                       RESOURCE_LOCK wineprefix TIMEOUT 300)
  add_test(NAME wine.prefix.stop
           COMMAND ${KVO_SCRIPTS}/wine-prefix stop ${KVO_WINEPREFIX})
  set_tests_properties(wine.prefix.stop PROPERTIES FIXTURES_CLEANUP WinePrefix)
  add_test(NAME wine.prefix.stays_inside
           COMMAND ${CMAKE_SOURCE_DIR}/tests/integration/prefix/check_prefix_stays_inside.sh ${KVO_WINEPREFIX})
  set_tests_properties(wine.prefix.stays_inside PROPERTIES FIXTURES_REQUIRED WinePrefix)
  add_test(NAME wine.prefix.desktop_detached
           COMMAND ${CMAKE_SOURCE_DIR}/tests/integration/prefix/check_desktop_detached.sh ${KVO_WINEPREFIX})
  set_tests_properties(wine.prefix.desktop_detached PROPERTIES FIXTURES_REQUIRED WinePrefix)
  add_test(NAME wine.prefix.server_inside
           COMMAND ${CMAKE_SOURCE_DIR}/tests/integration/prefix/check_server_inside.sh ${KVO_WINEPREFIX})
  set_tests_properties(wine.prefix.server_inside PROPERTIES FIXTURES_REQUIRED WinePrefix)
  add_test(NAME wine.prefix.shares_files
           COMMAND ${CMAKE_SOURCE_DIR}/tests/integration/prefix/check_prefix_shares_files.sh ${KVO_WINEPREFIX}
                   ${KVO_WINE_SHARED})
  set_tests_properties(wine.prefix.shares_files PROPERTIES FIXTURES_REQUIRED WinePrefix)
endif()

# What a test is, from where it is declared: unit (tests/unit/, tests/
# itself, the fuzz targets' corpus replays), e2e (tests/integration/e2e/,
# also integration) or integration (the rest).
function(kvo_test_kind out)
  file(RELATIVE_PATH where ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(where MATCHES "^tests/integration/e2e(/|$)")
    set(kind integration e2e)
  elseif(where MATCHES "^tests/integration(/|$)")
    set(kind integration)
  elseif(where MATCHES "^(tests|tests/unit(/.*)?|fuzz(/.*)?)$")
    set(kind unit)
  else()
    set(kind integration)
  endif()
  set(${out} ${kind} PARENT_SCOPE)
endfunction()

# At the end of a directory that declares tests: labels for those declared
# with add_test alone, from the directory and, for wine, from the Wine
# prefix fixture they need or make. Tests with labels of their own keep them.
function(kvo_label_directory_tests)
  kvo_test_kind(kind)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} LABELS labels)
    if(labels)
      continue()
    endif()
    set(labels ${kind})
    foreach(p FIXTURES_REQUIRED FIXTURES_SETUP FIXTURES_CLEANUP)
      get_test_property(${t} ${p} fixtures)
      if(fixtures AND "WinePrefix" IN_LIST fixtures AND NOT "wine" IN_LIST labels)
        list(APPEND labels wine)
      endif()
    endforeach()
    set_tests_properties(${t} PROPERTIES LABELS "${labels}")
  endforeach()
endfunction()

# Once per directory that uses the helpers below.
macro(kvo_label_at_directory_end)
  get_property(kvo_deferred DIRECTORY PROPERTY KVO_LABELS_DEFERRED)
  if(NOT kvo_deferred)
    set_property(DIRECTORY PROPERTY KVO_LABELS_DEFERRED TRUE)
    cmake_language(DEFER CALL kvo_label_directory_tests)
  endif()
endmacro()
if(CMAKE_CROSSCOMPILING AND WIN32)
  kvo_label_at_directory_end()
endif()

# kvo_add_test(NAME n COMMAND target args... [LOCKS res...] [TIMEOUT s] [KIND k])
# Registers a test; under a cross build it runs through Wine and needs the
# prefix fixture. LOCKS names shared prefix state (pipe name, registry,
# documents folders, window class) so that ctest -j stays correct. Labels:
# its kind (kvo_test_kind, or KIND for a test declared away from its kind's
# folder) and wine when it runs under Wine. A program of
# this build runs through a wrapper that, when the program was not built,
# says which target to build instead of failing obscurely.
function(kvo_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;WORKING_DIRECTORY;KIND" "COMMAND;LOCKS;ENVIRONMENT" ${ARGN})
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(T_KIND STREQUAL "e2e")
    set(labels integration e2e)
  elseif(T_KIND MATCHES "^(unit|integration)$")
    set(labels ${T_KIND})
  elseif(T_KIND)
    message(FATAL_ERROR "kvo_add_test ${T_NAME}: KIND is unit, integration or e2e, not ${T_KIND}")
  else()
    kvo_test_kind(labels)
  endif()
  list(GET T_COMMAND 0 program)
  set(built_by "")
  if(TARGET ${program})
    get_target_property(type ${program} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set(built_by ${program})
    endif()
  endif()
  if(built_by)
    list(POP_FRONT T_COMMAND)
    list(APPEND T_ENVIRONMENT "KVO_TEST_TARGET=${built_by}" "KVO_TEST_BUILD_TREE=${CMAKE_BINARY_DIR}")
    if(CMAKE_CROSSCOMPILING AND WIN32)
      # The emulator (scripts/wine-run) checks the program itself.
      set(T_COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${built_by}> ${T_COMMAND})
      list(APPEND labels wine)
    else()
      set(T_COMMAND ${KVO_SCRIPTS}/run-built $<TARGET_FILE:${built_by}> ${T_COMMAND})
    endif()
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
  if(T_LOCKS)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
  endif()
  if(T_ENVIRONMENT)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(CMAKE_CROSSCOMPILING AND WIN32)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED WinePrefix)
  endif()
  kvo_label_at_directory_end()
endfunction()

# kvo_wine_command(OUT var exe args...): a command line that runs a Windows
# program (not a CMake target) under this build's Wine.
function(kvo_wine_command out)
  set(${out} ${CMAKE_CROSSCOMPILING_EMULATOR} ${ARGN} PARENT_SCOPE)
endfunction()
