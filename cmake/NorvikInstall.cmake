include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/norvik
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp")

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
