# Sources that are compiled on their own in a unity build: each defines an internal helper of the
# same name as a neighbour in its batch (a logger(), a fail(), a test's Env), or an overload that
# becomes ambiguous beside another's. Paths are from the source root. A new source that clashes
# with its batch fails to compile; rename its helper or add it here (`scripts/unity-check --preset
# release --preset test` lists the sources that clash in any batch).
set(QUARRIN_UNITY_ALONE
)

# Targets compiled file by file (none at present).
set(QUARRIN_UNITY_OFF_TARGETS)

# Marks the listed sources SKIP_UNITY_BUILD_INCLUSION in every target that compiles them, wherever
# the target is defined.
function(quarrin_unity_exceptions dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    if(target IN_LIST QUARRIN_UNITY_OFF_TARGETS)
      set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE relative)
      if(relative IN_LIST QUARRIN_UNITY_ALONE)
        set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    quarrin_unity_exceptions(${subdir})
  endforeach()
endfunction()
