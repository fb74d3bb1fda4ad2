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

# ---- Precompiled headers ----
# With NORVIK_PCH (off by default) the standard, JSON and Asio headers every
# module includes are compiled once, in the target norvik_pch, and every
# library object of the package reuses that header. On the project's VM it
# saves a source ~1.5 s of parsing and costs as much in the kernel mapping the
# 130 MB header: most compile time is optimisation there. GCC takes a
# precompiled header only where the macros it reads are defined alike: the
# headers below read none that differ between our targets (fmt and spdlog,
# whose macros do, stay out). A source compiled with other flags (the -g1
# Beast sources of a Release build) silently parses the headers instead.
set(NORVIK_PCH_HEADERS
  <algorithm> <any> <atomic> <chrono> <filesystem> <functional> <iomanip> <locale> <map>
  <memory> <mutex> <optional> <ranges> <span> <sstream> <string> <string_view>
  <unordered_map> <vector>
  <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/post.hpp> <boost/asio/this_coro.hpp>)

if(NORVIK_PCH)
  # ccache caches a compilation that uses a precompiled header only when it
  # sees the header's inclusion in the preprocessed text (-fpch-preprocess)
  # and with these sloppiness settings: the header is built moments before
  # its users and records the macros and time it was built with.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(NORVIK_PCH_OPTIONS -fpch-preprocess)
  endif()
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    list(GET CMAKE_CXX_COMPILER_LAUNCHER 0 _norvik_launcher)
    get_filename_component(_norvik_launcher "${_norvik_launcher}" NAME)
    if(_norvik_launcher STREQUAL "ccache")
      find_program(NORVIK_ENV_PROGRAM env REQUIRED)
      set(CMAKE_CXX_COMPILER_LAUNCHER ${NORVIK_ENV_PROGRAM}
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CMAKE_CXX_COMPILER_LAUNCHER})
    endif()
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/norvik_pch/norvik_pch.cpp
       CONTENT "// Compiles the shared precompiled header (cmake/NorvikModule.cmake).\n")
  add_library(norvik_pch OBJECT ${PROJECT_BINARY_DIR}/norvik_pch/norvik_pch.cpp)
  target_link_libraries(norvik_pch PRIVATE nlohmann_json::nlohmann_json Boost::headers)
  target_precompile_headers(norvik_pch PRIVATE ${NORVIK_PCH_HEADERS})
endif()

# norvik_use_precompiled_headers(<target>...): library code of the package
# (position-independent, our flags) compiled with the shared header.
function(norvik_use_precompiled_headers)
  if(NOT NORVIK_PCH)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_precompile_headers(${target} REUSE_FROM norvik_pch)
    target_compile_options(${target} PRIVATE ${NORVIK_PCH_OPTIONS})
    # Sources may get their own flags later in the same folder.
    get_target_property(folder ${target} SOURCE_DIR)
    if(folder STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      # (A deferred call reads its arguments when it runs: name the target now.)
      cmake_language(EVAL CODE "cmake_language(DEFER CALL _norvik_pch_skip_own_debug_level [[${target}]])")
    else()
      _norvik_pch_skip_own_debug_level(${target})
    endif()
  endforeach()
endfunction()

# A source with a debug level of its own (-g1) cannot use a header compiled
# without debug information (GCC warns, and warnings are errors here): it
# parses the headers itself.
function(_norvik_pch_skip_own_debug_level target)
  get_target_property(folder ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(NOT IS_ABSOLUTE "${source}")
      set(source ${folder}/${source})
    endif()
    get_source_file_property(options ${source} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
    if(options MATCHES "(^|;)-g")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# ---- Unity builds ----
# With NORVIK_UNITY_BUILD (off by default) each library's sources are compiled
# in batches of NORVIK_UNITY_BUILD_BATCH_SIZE, one translation unit a batch,
# so that the heavy third-party headers (Asio/Beast, JSON, spdlog) are parsed
# and their templates instantiated and optimised once a batch rather than once
# a source. Sources of one library then share a translation unit: names in
# their anonymous namespaces must not clash. A source with options of its own
# (the -g1 Beast sources) is compiled alone, as CMake does for those. GCC's
# -Wsubobject-linkage, meant for a header's class that uses an anonymous
# namespace, takes every source of a batch for a header: off in batches.

# norvik_use_unity_build(<target>...): the targets' sources in batches.
function(norvik_use_unity_build)
  if(NOT NORVIK_UNITY_BUILD)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${NORVIK_UNITY_BUILD_BATCH_SIZE})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endforeach()
endfunction()

# norvik_add_library(<target> SOURCES ... [LINKS ...] [PRIVATE_LINKS ...])
# LINKS are the libraries the module's headers expose; PRIVATE_LINKS the rest.
# The sources are compiled once, into <target>_objects, and packed twice:
#   <target>         the shared library that tests, user programs and user
#                    plugins link (one copy per process, so one strategy
#                    registry between a program and the plugins it loads);
#   <target>_static  a thin archive of the same objects, built only for the
#                    package's own programs (norvik_executable), which load
#                    no norvik shared library and so start without resolving
#                    tens of thousands of symbols across dozens of objects.
function(norvik_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;PRIVATE_LINKS" ${ARGN})
  add_library(${target}_objects OBJECT ${ARG_SOURCES})
  target_compile_options(${target}_objects PRIVATE ${NORVIK_WARNINGS})
  # Compiled exactly as a shared library's own sources (CMake defines
  # <target>_EXPORTS for those), so that compiler caches of earlier builds
  # still serve them.
  target_compile_definitions(${target}_objects PRIVATE ${target}_EXPORTS)
  _norvik_include_root(${target}_objects)
  target_link_libraries(${target}_objects PUBLIC ${ARG_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
  norvik_use_precompiled_headers(${target}_objects)
  norvik_use_unity_build(${target}_objects)

  add_library(${target} SHARED $<TARGET_OBJECTS:${target}_objects>)
  add_library(norvik::${target} ALIAS ${target})
  _norvik_include_root(${target})
  target_link_libraries(${target} PUBLIC ${ARG_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${target})
  install(TARGETS ${target} EXPORT norvikTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY NORVIK_LIBRARIES ${target})

  add_library(${target}_static STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${target}_objects>)
  _norvik_include_root(${target}_static)
  _norvik_static_links(links ${ARG_LINKS})
  _norvik_static_links(private_links ${ARG_PRIVATE_LINKS})
  target_link_libraries(${target}_static PUBLIC ${links} PRIVATE ${private_links})
  # A thin archive names the objects instead of copying them.
  set_target_properties(${target}_static PROPERTIES STATIC_LIBRARY_OPTIONS --thin)
endfunction()

function(_norvik_include_root target)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()

# Sets <out> to <links> with every module library (a plain norvik_* target
# name) replaced by its archive.
function(_norvik_static_links out)
  set(result "")
  foreach(item IN LISTS ARGN)
    if(item MATCHES "^norvik_[a-z0-9_]+$")
      list(APPEND result ${item}_static)
    else()
      list(APPEND result ${item})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# norvik_module(<module path below "norvik", dotted> SOURCES ... [LINKS ...] [PRIVATE_LINKS ...])
# norvik_module(utils.session_clock ...) builds the target norvik_utils_session_clock.
function(norvik_module path)
  string(REPLACE "." "_" suffix "${path}")
  norvik_add_library(norvik_${suffix} ${ARGN})
endfunction()

# norvik_executable(<name> SOURCES ... [LINKS ...]): an installed program.
# Programs link the modules' archives: they load no plugins, and their
# start-up is part of what the user waits for.
function(norvik_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${NORVIK_WARNINGS})
  _norvik_static_links(links ${ARG_LINKS})
  target_link_libraries(${name} PRIVATE ${links})
  norvik_use_unity_build(${name})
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
