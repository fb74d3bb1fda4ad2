# cmake -P script: install BUILD_DIR into WORK_DIR/prefix, then configure,
# build and run the consumer project against that prefix.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "step failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run_step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# The installed headers are exactly the reviewed list (cmake/public-headers.txt),
# and they stand on their own: none includes a header that was left out.
run_step(${PYTHON} ${HEADER_CHECK} ${prefix}/include ${PUBLIC_HEADERS})
# Nothing installs a folder it leaves empty (a folder of internal headers only,
# say).
file(GLOB_RECURSE installed_entries LIST_DIRECTORIES true ${prefix}/*)
foreach(entry IN LISTS installed_entries)
  if(IS_DIRECTORY ${entry})
    file(GLOB entry_children ${entry}/*)
    if(NOT entry_children)
      message(FATAL_ERROR "the install made an empty folder: ${entry}")
    endif()
  endif()
endforeach()
set(flags "")
if(SANITIZE)
  set(flags "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
endif()
run_step(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G Ninja
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} ${flags})
run_step(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
# Every C++ snippet and CMake block of the README and of its pages (docs/*.md)
# compiles against the installed package.
file(GLOB readme_pages ${DOCS_DIR}/*.md)
list(SORT readme_pages)
run_step(${PYTHON} ${SNIPPETS} ${README} ${readme_pages} ${WORK_DIR}/readme_snippets)
run_step(${CMAKE_COMMAND} -S ${README_CONSUMER_DIR} -B ${WORK_DIR}/readme_build -G Ninja
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DSNIPPET_DIR=${WORK_DIR}/readme_snippets ${flags})
run_step(${CMAKE_COMMAND} --build ${WORK_DIR}/readme_build)

# A README program that fails says why and ends with status 1, never with an
# abort: each runs in an empty folder with no settings and no token, where
# the first thing it needs is missing (the settings, bars.csv,
# ./my_strategy.so).
file(GLOB readme_programs ${WORK_DIR}/readme_build/program_*)
if(NOT readme_programs)
  message(FATAL_ERROR "no README programs built in ${WORK_DIR}/readme_build")
endif()
foreach(program IN LISTS readme_programs)
  get_filename_component(name ${program} NAME)
  set(run_dir ${WORK_DIR}/readme_runs/${name})
  file(MAKE_DIRECTORY ${run_dir})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=NORVIK_SETTINGS --unset=ARDENT_TOKEN
      --unset=PSX_TERMINAL_BASE_URL --unset=ARDENT_CACHE_DB ${program}
    WORKING_DIRECTORY ${run_dir} TIMEOUT 60 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "1" OR NOT err MATCHES "(^|\n)error: [^\n]+\n$" OR err MATCHES "terminate called")
    message(FATAL_ERROR "README program ${name} did not fail cleanly (${rc}):\n${out}\n${err}")
  endif()
endforeach()

function(expect_output program expected)
  execute_process(COMMAND ${WORK_DIR}/build/${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${expected}")
    message(FATAL_ERROR "${program} failed (${rc}): '${out}'")
  endif()
endfunction()
expect_output(consumer "norvik consumer: 1.0 ValueError\n")
expect_output(value_consumer "value consumer: 2024-01-15T10:00:00+00:00 NotImplementedError\n")
expect_output(net_consumer "net consumer: https://example.com/x\n")

# The value-type library must not pull in the transport stack.
file(GLOB_RECURSE core_library ${prefix}/libnorvik_core.so)
execute_process(COMMAND readelf -d ${core_library} RESULT_VARIABLE rc OUTPUT_VARIABLE dynamic)
if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "NEEDED")
  message(FATAL_ERROR "readelf -d ${core_library} failed (${rc})")
endif()
if(dynamic MATCHES "lib(curl|ssl|crypto)[.]")
  message(FATAL_ERROR "libnorvik_core.so needs the transport libraries:\n${dynamic}")
endif()

# The paper-trading program is installed with the package and runs from there.
execute_process(COMMAND ${prefix}/bin/norvik-paper --help RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "Local terminal-only paper trading runner for Norvik strategies[.]")
  message(FATAL_ERROR "installed norvik-paper --help failed (${rc}): '${out}'")
endif()

# So is the simulator (NORVIK_DEMO_BIN=<prefix>/bin scripts/demo.sh runs from an install).
execute_process(COMMAND ${prefix}/bin/norvik-sim --help RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "the local backend and market simulator" OR NOT out MATCHES "admin-token")
  message(FATAL_ERROR "installed norvik-sim --help failed (${rc}): '${out}'")
endif()
