include(GoogleTest)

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
endfunction()

# moravel_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [PROPERTIES ...])
# A GoogleTest binary; each case becomes its own CTest test with fresh temporary XDG folders.
# Labels: unit, service (real sockets, files, threads), e2e; needs-avahi, needs-keyring,
# needs-display for tests that want a service started by scripts/test; tsan for tests that
# the thread-sanitizer run covers.
function(moravel_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} moravel_testing)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(moravel_tsan_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    # OpenBLAS under mlx would start a spinning thread per core in every test process; parallel
    # CTest runs share the cores, and tests' matrices are small.
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT OPENBLAS_NUM_THREADS=1 ${ARG_PROPERTIES})
  # gtest_discover_tests flattens a list-valued property, so labels are set after discovery.
  if(ARG_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# moravel_add_fuzzer(<name> SOURCES ... [LIBS ...] [SECONDS n])
# A libFuzzer target, run by CTest for a bounded time (label fuzz). Only with MORAVEL_FUZZ.
function(moravel_add_fuzzer name)
  if(NOT MORAVEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  add_dependencies(moravel_fuzzers ${name})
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
