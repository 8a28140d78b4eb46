# Installs the client's component into a folder of the build tree, builds the
# example against it once with find_package and once with pkg-config, and
# runs each build: with no SimBus.cfg and no port anywhere, the example must
# end with status 1 and say what SimBus_Open answered, which it can only do
# by calling into the installed library.
#   cmake -DBUILD_TREE=... -DWORK=... -DEXAMPLE=... -DGENERATOR=... -DC_COMPILER=...
#         -DPKG_CONFIG=... -DVERSION=... -DLIBDIR=... [-DSANITIZE=...] [-DSPLIT_DEBUG=ON]
#         -P install_and_link.cmake
cmake_minimum_required(VERSION 3.25)
foreach(v BUILD_TREE WORK EXAMPLE GENERATOR C_COMPILER PKG_CONFIG VERSION LIBDIR)
  if(NOT ${v})
    message(FATAL_ERROR "install_and_link: ${v} not given")
  endif()
endforeach()
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
set(stage ${WORK}/stage)
run("install" ${CMAKE_COMMAND} --install ${BUILD_TREE} --prefix ${stage} --component simbus)

# Exactly what the component holds.
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${stage} ${stage}/*)
list(SORT installed)
string(REGEX MATCH "^[0-9]+" major ${VERSION})
set(expected
    include/SimBus.h
    ${LIBDIR}/cmake/SimBus/SimBusConfig.cmake
    ${LIBDIR}/cmake/SimBus/SimBusConfigVersion.cmake
    ${LIBDIR}/cmake/SimBus/SimBusTargets.cmake
    ${LIBDIR}/libsimbus.so
    ${LIBDIR}/libsimbus.so.${major}
    ${LIBDIR}/libsimbus.so.${VERSION}
    ${LIBDIR}/pkgconfig/simbus.pc)
# The export file of the build's configuration carries that configuration's
# name (SimBusTargets-release.cmake).
list(FILTER installed EXCLUDE REGEX "SimBusTargets-[a-z]+\\.cmake$")
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed:\n  ${installed}\nexpected:\n  ${expected}")
endif()
foreach(link libsimbus.so libsimbus.so.${major})
  if(NOT IS_SYMLINK ${stage}/${LIBDIR}/${link})
    message(FATAL_ERROR "${LIBDIR}/${link} is not a link to the versioned file")
  endif()
endforeach()

# The debug information is a component of its own, beside the library where
# its debug link looks.
if(SPLIT_DEBUG)
  run("install debug" ${CMAKE_COMMAND} --install ${BUILD_TREE} --prefix ${WORK}/debug --component debug)
  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE ${WORK}/debug ${WORK}/debug/*)
  if(NOT "${LIBDIR}/libsimbus.so.debug" IN_LIST debug_files)
    message(FATAL_ERROR "the debug component holds '${debug_files}', no ${LIBDIR}/libsimbus.so.debug")
  endif()
endif()

# What the runs see: no configuration of the user's, no port, lines on stderr.
file(MAKE_DIRECTORY ${WORK}/run ${WORK}/home/.config)
set(environment --unset=SIMBUS_PORT HOME=${WORK}/home XDG_CONFIG_HOME=${WORK}/home/.config SIMBUS_DEBUG=1)
# Each program: with configuration index 7, which no file has, and with the
# default section, which names no port.
function(expect_answers what program)
  foreach(case "7=0x80070057" "=0x80004005")
    string(REGEX MATCH "^([0-9]*)=(.*)$" _ "${case}")
    set(index ${CMAKE_MATCH_1})
    set(answer ${CMAKE_MATCH_2})
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${ARGN} ${program} ${index}
                    WORKING_DIRECTORY ${WORK}/run RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 1 OR NOT err MATCHES "levers: SimBus_Open answered ${answer} ")
      message(FATAL_ERROR "${what}, index '${index}': status ${rc}, wanted 1 and the answer ${answer}:\n${out}${err}")
    endif()
  endforeach()
  message(STATUS "${what}: answers 0x80070057 and 0x80004005 through the installed library")
endfunction()

set(sanitize_flags "")
if(SANITIZE)
  # The installed library was built with the sanitizer; a program that loads
  # it must bring the sanitizer's runtime.
  set(sanitize_flags -fsanitize=${SANITIZE})
endif()

# find_package, looking nowhere but the stage (no package registries).
run("configure with find_package" ${CMAKE_COMMAND} -S ${EXAMPLE} -B ${WORK}/find -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${stage} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF "-DCMAKE_C_FLAGS=${sanitize_flags}")
run("build with find_package" ${CMAKE_COMMAND} --build ${WORK}/find)
expect_answers("find_package" ${WORK}/find/levers)

# pkg-config, as a Makefile would use it.
set(pc_env ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${stage}/${LIBDIR}/pkgconfig)
run("pkg-config --modversion" ${pc_env} ${PKG_CONFIG} --modversion simbus)
string(STRIP "${run_output}" modversion)
if(NOT modversion STREQUAL VERSION)
  message(FATAL_ERROR "simbus.pc says version '${modversion}', the project is ${VERSION}")
endif()
run("pkg-config --cflags --libs" ${pc_env} ${PKG_CONFIG} --cflags --libs simbus)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
file(MAKE_DIRECTORY ${WORK}/pc)
run("build with pkg-config" ${C_COMPILER} -std=c11 -Wall -Wextra -Werror ${sanitize_flags}
    ${EXAMPLE}/levers.c ${pc_flags} -o ${WORK}/pc/levers)
expect_answers("pkg-config" ${WORK}/pc/levers LD_LIBRARY_PATH=${stage}/${LIBDIR})
