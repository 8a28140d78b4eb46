# Windows programs run under Wine, in a prefix inside the build tree, with one
# persistent wineserver per ctest run (the WinePrefix fixture).
set(KVO_SCRIPTS ${CMAKE_SOURCE_DIR}/scripts)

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
           COMMAND ${KVO_SCRIPTS}/wine-prefix start ${KVO_WINEPREFIX})
  set_tests_properties(wine.prefix.start PROPERTIES FIXTURES_SETUP WinePrefix
                       RESOURCE_LOCK wineprefix TIMEOUT 300)
  add_test(NAME wine.prefix.stop
           COMMAND ${KVO_SCRIPTS}/wine-prefix stop ${KVO_WINEPREFIX})
  set_tests_properties(wine.prefix.stop PROPERTIES FIXTURES_CLEANUP WinePrefix)
  add_test(NAME wine.prefix.stays_inside
           COMMAND ${CMAKE_SOURCE_DIR}/tests/integration/prefix/check_prefix_stays_inside.sh ${KVO_WINEPREFIX})
  set_tests_properties(wine.prefix.stays_inside PROPERTIES FIXTURES_REQUIRED WinePrefix)
endif()

# kvo_add_test(NAME n COMMAND target args... [LOCKS res...] [TIMEOUT s])
# Registers a test; under a cross build it runs through Wine and needs the
# prefix fixture. LOCKS names shared prefix state (pipe name, registry,
# documents folders, window class) so that ctest -j stays correct.
function(kvo_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;WORKING_DIRECTORY" "COMMAND;LOCKS;ENVIRONMENT" ${ARGN})
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LOCKS)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
  endif()
  if(T_ENVIRONMENT)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(CMAKE_CROSSCOMPILING AND WIN32)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED WinePrefix)
  endif()
endfunction()

# kvo_wine_command(OUT var exe args...): a command line that runs a Windows
# program (not a CMake target) under this build's Wine.
function(kvo_wine_command out)
  set(${out} ${CMAKE_CROSSCOMPILING_EMULATOR} ${ARGN} PARENT_SCOPE)
endfunction()
