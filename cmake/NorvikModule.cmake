# Helpers that give every module of the package the same shape: one shared
# library named after its module path, our warning set, the source tree as the
# include root, and an entry in the install export.

set(NORVIK_WARNINGS -Wall -Wextra)
if(NORVIK_WERROR)
  list(APPEND NORVIK_WARNINGS -Werror)
endif()
# g++ 12 reports -Wrestrict inside std::string's operator+ at -O3 (GCC bug
# 105651), a false positive in library code we cannot change.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND NORVIK_WARNINGS -Wno-restrict)
endif()

# norvik_add_library(<target> SOURCES ... [LINKS ...] [PRIVATE_LINKS ...])
# LINKS are the libraries the module's headers expose; PRIVATE_LINKS the rest.
function(norvik_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;PRIVATE_LINKS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  add_library(norvik::${target} ALIAS ${target})
  target_compile_options(${target} PRIVATE ${NORVIK_WARNINGS})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PUBLIC ${ARG_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${target})
  install(TARGETS ${target} EXPORT norvikTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY NORVIK_LIBRARIES ${target})
endfunction()

# norvik_module(<module path below "norvik", dotted> SOURCES ... [LINKS ...] [PRIVATE_LINKS ...])
# norvik_module(utils.session_clock ...) builds the target norvik_utils_session_clock.
function(norvik_module path)
  string(REPLACE "." "_" suffix "${path}")
  norvik_add_library(norvik_${suffix} ${ARGN})
endfunction()

# norvik_executable(<name> SOURCES ... [LINKS ...]): an installed program.
function(norvik_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${NORVIK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# Adds every immediate subfolder of the calling folder that has a CMakeLists.txt,
# except those named as arguments.
macro(norvik_add_subfolders)
  set(_norvik_skip ${ARGN})
  file(GLOB _norvik_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _norvik_children)
  foreach(_child IN LISTS _norvik_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt
       AND NOT _child IN_LIST _norvik_skip)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# The INTERFACE target norvik::norvik links every module for user programs.
function(norvik_finish_umbrella)
  get_property(libs GLOBAL PROPERTY NORVIK_LIBRARIES)
  add_library(norvik INTERFACE)
  add_library(norvik::norvik ALIAS norvik)
  target_link_libraries(norvik INTERFACE ${libs})
  install(TARGETS norvik EXPORT norvikTargets)
endfunction()
