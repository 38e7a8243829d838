include(GoogleTest)

option(MORAVEL_UNITY "Compile each target's C++ files in batches" ON)
find_program(MORAVEL_PYTHON NAMES python3 REQUIRED)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/unity_batches.py)
set(MORAVEL_UNITY_BATCH 8 CACHE STRING "C++ files per batch of a unity build")

# moravel_unity(<target>)
# Compiles the target's C++ files in batches: the heavy headers (Asio and Beast, mlx, nlohmann,
# GoogleTest) are then parsed and instantiated once per batch instead of once per file, which
# halves a cold build. A batch file includes its sources by paths relative to itself, so the
# compiler cache still serves a fresh clone in another folder (CMake's own unity files use
# absolute paths). Call it once the target has all its sources.
function(moravel_unity target)
  if(NOT MORAVEL_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(files)
  set(rest)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.cpp$" AND NOT source MATCHES "^\\$<")
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE)
      list(APPEND files ${source})
    else()
      list(APPEND rest ${source})
    endif()
  endforeach()
  list(LENGTH files count)
  if(count LESS 2)
    return()
  endif()
  set(dir ${binary_dir}/unity/${target})
  execute_process(
    COMMAND ${MORAVEL_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/unity_batches.py ${MORAVEL_UNITY_BATCH} ${files}
    OUTPUT_VARIABLE grouping COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" grouping "${grouping}")
  set(batches)
  set(index 0)
  foreach(group IN LISTS grouping)
    if(group STREQUAL "")
      continue()
    endif()
    # One line per batch, its files separated by commas.
    string(REPLACE "," ";" group "${group}")
    set(content "")
    foreach(file IN LISTS group)
      file(RELATIVE_PATH relative ${dir} ${file})
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}")
    list(APPEND batches ${dir}/batch_${index}.cpp)
    math(EXPR index "${index} + 1")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${rest} ${batches})
endfunction()

# moravel_add_library(<folder> [TARGET name] SOURCES ... [DEPS ...])
# A static library, named moravel_<folder> unless TARGET says otherwise, with src/ on the
# include path.
function(moravel_add_library folder)
  cmake_parse_arguments(ARG "" "TARGET" "SOURCES;DEPS" ${ARGN})
  set(target moravel_${folder})
  if(ARG_TARGET)
    set(target ${ARG_TARGET})
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  # After the folder's target_sources calls too.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL moravel_unity [[${target}]])")
endfunction()

# moravel_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [PROPERTIES ...])
# A GoogleTest binary; each case becomes its own CTest test with fresh temporary XDG folders.
# Labels: unit, service (real sockets, files, threads), e2e; needs-avahi, needs-keyring,
# needs-display for tests that want a service started by scripts/test; tsan for tests that
# the thread-sanitizer run covers. PORTABLE <gtest filter>: those cases run a second time, as
# <case>.portable, with the vector paths chosen at run time forced to the portable ones.
function(moravel_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;PORTABLE" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} moravel_testing)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL moravel_unity [[${name}]])")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(moravel_tsan_tests ${name})
  endif()
  if(NOT "e2e" IN_LIST ARG_LABELS)
    add_dependencies(moravel_asan_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES})
  if(ARG_PORTABLE)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_FILTER ${ARG_PORTABLE}
      TEST_SUFFIX .portable
      TEST_LIST ${name}_portable_TESTS
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES})
  endif()
  # Parallel CTest runs share the cores, and tests' matrices are small: OpenBLAS under mlx would
  # start a spinning thread per core in every test process, and llama.cpp's OpenMP threads spin
  # at every barrier, which on an oversubscribed machine turns a one-second test into minutes.
  # Set after discovery, which would flatten a list-valued property.
  set(test_environment "OPENBLAS_NUM_THREADS=1;OMP_WAIT_POLICY=PASSIVE")
  set(environment_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${environment_file}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${test_environment}\")\nendif()\n"
    "if(${name}_portable_TESTS)\n  set_tests_properties(\${${name}_portable_TESTS} PROPERTIES ENVIRONMENT \"${test_environment};MORAVEL_PORTABLE_KERNELS=1\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${environment_file})
  # gtest_discover_tests flattens a list-valued property, so labels are set after discovery.
  if(ARG_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "foreach(list IN ITEMS ${name}_TESTS ${name}_portable_TESTS)\n  if(\${list})\n    set_tests_properties(\${\${list}} PROPERTIES LABELS \"${ARG_LABELS}\")\n  endif()\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# moravel_add_fuzzer(<name> SOURCES ... [LIBS ...] [SECONDS n])
# A libFuzzer target, run by CTest for a bounded time (label fuzz). Only with MORAVEL_FUZZ, which
# the asan preset turns on: its clang build serves the unit tests and the fuzzers alike. The runs
# are kept to 10-15 s each, as they count in the test command's time on a two-core machine; a
# longer search is the program run by hand with a larger -max_total_time.
function(moravel_add_fuzzer name)
  if(NOT MORAVEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 10)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  add_dependencies(moravel_asan_tests ${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10
            ${corpus} ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# moravel_add_bench(<name> SOURCES ... [LIBS ...])
function(moravel_add_bench name)
  if(NOT MORAVEL_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
