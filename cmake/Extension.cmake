# crv_add_extension(NAME
#     SOURCES src...          the library's sources
#     [SQL scripts...]        extension scripts (name--version.sql, upgrade scripts)
#     [CONTROL file]          control file
#     [LIBS targets...]       extra libraries to link (host stand-ins: crv_host)
#     [INCLUDES dirs...])
# Builds NAME.so as a server module and installs it with its control file and
# scripts into PostgreSQL's folders inside the development root.
function(crv_add_extension name)
  cmake_parse_arguments(EXT "" "CONTROL" "SOURCES;SQL;LIBS;INCLUDES" ${ARGN})
  add_library(${name} MODULE ${EXT_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  target_include_directories(${name} PRIVATE ${EXT_INCLUDES})
  target_link_libraries(${name} PRIVATE pg_server crv_warnings ${EXT_LIBS})
  # The server resolves its own symbols at load time.
  target_link_options(${name} PRIVATE -Wl,--as-needed)
  install(TARGETS ${name} LIBRARY DESTINATION ${PG_PKGLIBDIR})
  set_property(GLOBAL APPEND PROPERTY CRV_EXTENSIONS ${name})
  if(EXT_CONTROL)
    install(FILES ${EXT_CONTROL} DESTINATION ${PG_SHAREDIR}/extension)
  endif()
  if(EXT_SQL)
    install(FILES ${EXT_SQL} DESTINATION ${PG_SHAREDIR}/extension)
  endif()
endfunction()

# crv_add_pytest(NAME path [TIMEOUT seconds] [SHARDS n] [LABELS labels...])
# Runs a pytest file or folder against real servers started by the crvtest
# harness (testing/crvtest).  The extensions must be installed first
# (./dev test does that).  With SHARDS n, a long file becomes n entries,
# NAME_1 .. NAME_n, that run side by side: the file's tests are dealt out to
# them in turn (crvtest's --crv-shard), so every test runs in exactly one.
function(crv_add_pytest name path)
  if(NOT CRV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(PYT "" "TIMEOUT;SHARDS" "LABELS" ${ARGN})
  if(NOT PYT_TIMEOUT)
    set(PYT_TIMEOUT 900)
  endif()
  set(command python3 -m pytest -q -p no:cacheprovider -p crvtest.plugin ${path})
  if(NOT PYT_SHARDS)
    _crv_pytest_entry(${name} "${PYT_TIMEOUT}" "${PYT_LABELS}" ${command})
    return()
  endif()
  foreach(shard RANGE 1 ${PYT_SHARDS})
    _crv_pytest_entry(${name}_${shard} "${PYT_TIMEOUT}" "${PYT_LABELS}" ${command}
                      --crv-shard=${shard}/${PYT_SHARDS})
  endforeach()
endfunction()

function(_crv_pytest_entry name timeout labels)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/testing;PYTHONDONTWRITEBYTECODE=1"
    TIMEOUT ${timeout}
    LABELS "sql;${labels}")
endfunction()

# crv_add_gtest(NAME SOURCES... [LIBS ...] [INCLUDES ...])
# A GoogleTest binary for logic that needs no server.
function(crv_add_gtest name)
  if(NOT CRV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(GT "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${name} ${GT_SOURCES})
  target_include_directories(${name} PRIVATE ${GT_INCLUDES} ${PROJECT_SOURCE_DIR}/testing/include)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock
                        crv_warnings ${GT_LIBS})
  # Test code needs line tables for its failures, not full debug information.
  target_compile_options(${name} PRIVATE -g1)
  if(CRV_ASAN)
    target_compile_options(${name} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${name} PRIVATE -fsanitize=address,undefined)
  endif()
  crv_discover_gtests(${name})
endfunction()

# crv_discover_gtests(TARGET [PREFIX prefix] [FILTER gtest-filter])
# Registers every test of a GoogleTest binary with CTest under its own name
# (value-parameterised cases need a name generator), each run twice in one
# process so that state one run leaves behind shows up.
function(crv_discover_gtests target)
  cmake_parse_arguments(D "" "PREFIX;FILTER" "" ${ARGN})
  set(extra)
  if(D_PREFIX)
    list(APPEND extra TEST_PREFIX "${D_PREFIX}")
  endif()
  if(D_FILTER)
    list(APPEND extra TEST_FILTER "${D_FILTER}")
  endif()
  gtest_discover_tests(${target} ${extra} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       EXTRA_ARGS --gtest_repeat=2 PROPERTIES LABELS unit)
endfunction()
