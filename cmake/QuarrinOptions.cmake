# Compiler settings shared by every target.

# ccache, with paths made relative to the source root so a clone in another folder hits the cache.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_ccache env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache})
endif()
# lld links the large test programs about five times faster than the default linker (20 s against
# 4 s for the window's sanitizer build), which counts on a cold build with few cores; where it is
# not installed the default linker is used.
find_program(QUARRIN_LLD ld.lld)
option(QUARRIN_USE_LLD "Link with lld when it is installed" ON)
if(QUARRIN_USE_LLD AND QUARRIN_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# Unity builds: each target's sources are compiled in batches, one compiler run per batch, so the
# headers they share (GoogleTest, json, Asio, Qt) are parsed and their templates instantiated and
# generated once per batch instead of once per file. A file that cannot join its neighbours is
# listed in cmake/QuarrinUnity.cmake, which compiles it alone. 64 sources a batch: against 16, the
# application's and the daemon's libraries took a fifth less processor time in the sanitizer build
# (a compiler run needs under 3 GB), which a cold build on two cores feels most; an edit recompiles
# a larger batch, which ccache and many cores make up for.
option(QUARRIN_UNITY "Compile each target's sources in batches (unity build)" ON)
set(QUARRIN_UNITY_BATCH 64 CACHE STRING "Sources per unity batch")
if(QUARRIN_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${QUARRIN_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC applies this check to every file but the one it compiles: in a batch it flags the
    # coroutine frames of each source's own internal helpers, which are fine in their source.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endif()

add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                    -fdebug-prefix-map=${CMAKE_SOURCE_DIR}/=
                    -fdebug-prefix-map=${CMAKE_BINARY_DIR}/=build/)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 warns about coroutine frames and Asio internals in ways that are noise.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete> -Wno-maybe-uninitialized)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # With optimisation GCC 12's access checks report std::string's own inlined copies (a short
    # append or insert) and writes into a vector sized header-plus-body as overlapping, out of
    # bounds or into a region of size 0 (GCC bugs 105329 and 105651, mended in GCC 13); which
    # sources it flags moves with inlining, so unity batches bring new ones. Real overlaps and
    # bounds are checked at run time by the sanitizer build, which has no such false reports.
    foreach(_check restrict array-bounds stringop-overflow stringop-overread)
      add_compile_options($<$<NOT:$<CONFIG:Debug>>:-Wno-${_check}>)
    endforeach()
  endif()
endif()

if(QUARRIN_SANITIZE)
  string(REPLACE ";" "," _san "${QUARRIN_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if("undefined" IN_LIST QUARRIN_SANITIZE)
    # The null and alignment checks cost about a quarter of the compile time of template-heavy
    # files; AddressSanitizer already stops on null dereferences, and x86 tolerates misalignment.
    # GCC's dynamic type check (vptr) costs another tenth; the fuzz build's clang keeps it for the
    # parsers, and AddressSanitizer stops a call through a freed object.
    add_compile_options(-fno-sanitize=null,alignment,vptr)
  endif()
  add_link_options(-fsanitize=${_san})
  if("address" IN_LIST QUARRIN_SANITIZE)
    # The programs of this build are linked at a fixed address: a position-independent one of
    # 200 MB carries some 800,000 relocations that each start applies before main, and the tests
    # start these programs thousands of times (a start that runs no case took 0.10 processor
    # seconds, 0.06 without them; forty of the daemon's cases 8.1 s, 6.3 s). The objects are
    # compiled as before; the other builds stay position independent.
    add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
  endif()
endif()

if(QUARRIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUARRIN_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
