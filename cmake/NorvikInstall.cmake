include(CMakePackageConfigHelpers)

# The headers need C++20 (defaulted comparisons, concepts, coroutines): every
# exported target says so, so that a user's project that only links
# norvik::norvik (or one module) compiles at that standard, whatever its
# compiler's default. Set here, once every module's library exists.
get_property(_norvik_exported GLOBAL PROPERTY NORVIK_LIBRARIES)
foreach(target IN LISTS _norvik_exported ITEMS norvik)
  target_compile_features(${target} INTERFACE cxx_std_20)
endforeach()

# Headers internal to one library (shared by its sources and its tests) stay
# out of the installed tree: the "*_detail.hpp" ones and those below, each of
# which says so in its opening comment. No installed header includes one
# (tests/install checks both); bar_stream_feed_time.hpp is internal by its
# comment but bar_stream_feed.hpp includes it, so it is installed.
set(NORVIK_INTERNAL_HEADERS
  core/async_waiter.hpp
  core/series_window_lanes.hpp
  core/sqlite_errors.hpp
  core/websocket_beast.hpp
  core/websocket_transport.hpp
  dashboard/runtime_page.hpp
  dashboard/runtime_server.hpp
  dashboard/runtime_trades.hpp
  data/bar_stream_feed_outage.hpp
  data/bar_stream_feed_shard.hpp
  data/bar_stream_feed_values.hpp
  trader_core/backtesting/engine_book.hpp
  trader_core/execution/backend/backend_link.hpp
  trader_core/execution/bar_close/bar_close_road.hpp
  trader_core/execution/bar_close/run_notices.hpp
  trader_core/execution/engine/engine_impl.hpp
  trader_core/execution/engine/engine_road.hpp
  trader_core/execution/engine/engine_state.hpp
  trader_core/execution/engine/engine_steps.hpp
  trader_core/execution/engine/order_desk.hpp
  trader_core/execution/execution_sync.hpp
  trader_core/execution/polling/polling_road.hpp
  trader_core/execution/reporters/console_report.hpp
  trader_core/execution/reporters/ledger_report.hpp
  trader_core/execution/reporters/paper_log_report.hpp
  trader_core/execution/reporters/telemetry_report.hpp
  trader_core/execution/trade_resend.hpp)
set(_norvik_header_excludes PATTERN "*_detail.hpp" EXCLUDE)
foreach(header IN LISTS NORVIK_INTERNAL_HEADERS)
  string(REPLACE "." "[.]" header_regex "${header}")
  list(APPEND _norvik_header_excludes REGEX "/norvik/${header_regex}$" EXCLUDE)
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/norvik
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp" ${_norvik_header_excludes})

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
