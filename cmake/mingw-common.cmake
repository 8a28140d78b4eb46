set(CMAKE_C_COMPILER   ${KVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${KVO_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL      ${KVO_MINGW_TRIPLE}-dlltool)
set(CMAKE_FIND_ROOT_PATH /usr/${KVO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# A deliverable links nothing but the platform: no libgcc, libstdc++ or
# winpthread DLL may be needed beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
