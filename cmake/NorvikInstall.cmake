include(CMakePackageConfigHelpers)

# The headers need C++20 (defaulted comparisons, concepts, coroutines): every
# exported target says so, so that a user's project that only links
# norvik::norvik (or one module) compiles at that standard, whatever its
# compiler's default. Set here, once every module's library exists.
get_property(_norvik_exported GLOBAL PROPERTY NORVIK_LIBRARIES)
foreach(target IN LISTS _norvik_exported ITEMS norvik)
  target_compile_features(${target} INTERFACE cxx_std_20)
endforeach()

# The public headers: exactly those of the reviewed list cmake/public-headers.txt
# (one path a line, as included, sorted; '#' lines are comments). A header not
# listed is not installed, whatever it says; a listed header that is missing
# from the sources, a list out of order or a line twice stops the
# configuration. Installed file by file, so no folder of unlisted headers is
# made. cmake/propose_public_headers.py prints what the opening-comment rule
# would add to the list or drop from it, for review.
set(_norvik_header_list ${PROJECT_SOURCE_DIR}/cmake/public-headers.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_norvik_header_list})
file(STRINGS ${_norvik_header_list} _norvik_header_lines)
set(_norvik_headers "")
foreach(line IN LISTS _norvik_header_lines)
  string(STRIP "${line}" header)
  if(header STREQUAL "" OR header MATCHES "^#")
    continue()
  endif()
  if(NOT header MATCHES "^norvik/[A-Za-z0-9_./-]+[.]hpp$" OR header MATCHES "(^|/)[.][.]?/")
    message(FATAL_ERROR "${_norvik_header_list}: '${header}' is not a header path of the form norvik/...hpp")
  endif()
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/${header})
    message(FATAL_ERROR "${_norvik_header_list} lists ${header}, which is not in src/")
  endif()
  if(header IN_LIST _norvik_headers)
    message(FATAL_ERROR "${_norvik_header_list} lists ${header} twice")
  endif()
  list(APPEND _norvik_headers ${header})
endforeach()
if(NOT _norvik_headers)
  message(FATAL_ERROR "${_norvik_header_list} lists no header")
endif()
set(_norvik_sorted_headers ${_norvik_headers})
list(SORT _norvik_sorted_headers)
if(NOT _norvik_sorted_headers STREQUAL _norvik_headers)
  message(FATAL_ERROR "${_norvik_header_list} is not sorted (LC_ALL=C sort)")
endif()
foreach(header IN LISTS _norvik_headers)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder})
endforeach()

install(EXPORT norvikTargets
  NAMESPACE norvik::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/norvik)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/norvikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/norvikConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/norvik)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/norvikConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/norvikConfig.cmake ${PROJECT_BINARY_DIR}/norvikConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/norvik)
