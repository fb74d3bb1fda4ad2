include(CMakePackageConfigHelpers)

# The headers need C++20 (defaulted comparisons, concepts, coroutines): every
# exported target says so, so that a user's project that only links
# norvik::norvik (or one module) compiles at that standard, whatever its
# compiler's default. Set here, once every module's library exists.
get_property(_norvik_exported GLOBAL PROPERTY NORVIK_LIBRARIES)
foreach(target IN LISTS _norvik_exported ITEMS norvik)
  target_compile_features(${target} INTERFACE cxx_std_20)
endforeach()

# The public headers, chosen by a rule rather than a list (see
# NorvikInstallHeaders.cmake): a header internal to its library, by its name
# ("*_detail.hpp") or by its opening comment, stays out unless an installed
# header includes it, and no folder is made for internal headers alone. The
# rule runs at install time, on the sources as they are then.
install(CODE "set(NORVIK_HEADER_ROOT [[${PROJECT_SOURCE_DIR}/src]])
set(NORVIK_HEADER_DESTINATION [[${CMAKE_INSTALL_INCLUDEDIR}]])
include([[${PROJECT_SOURCE_DIR}/cmake/NorvikInstallHeaders.cmake]])")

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
