# Cross-compiling for 64-bit Windows with MinGW-w64 (posix thread model).
# Use: cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Tests run through Wine, in a Wine prefix of the build directory.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TESK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TESK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest starts every test program under Wine, quietly, in a prefix of its own
# whose server the test run keeps up (TESK_WINE_PREFIX: see the tests' fixture).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(TESK_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(TESK_WINE NAMES wine64 wine)
  if(TESK_WINE)
    get_filename_component(tesk_wine_dir ${TESK_WINE} DIRECTORY)
    find_program(TESK_WINESERVER NAMES wineserver64 wineserver PATHS ${tesk_wine_dir} NO_DEFAULT_PATH)
    find_program(TESK_WINESERVER NAMES wineserver64 wineserver)
    set(TESK_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEPREFIX=${TESK_WINE_PREFIX} WINEDEBUG=-all ${TESK_WINE})
  endif()
endif()
