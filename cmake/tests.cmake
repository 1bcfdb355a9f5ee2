# The test binary: every *_test.cc and *_testutil.cc of the core folders and of cli/.
if(WIN32)
  # GoogleTest built from the distribution's sources with the cross compiler.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gmock)
    # Third-party code: its warnings are not ours to fix.
    target_compile_options(${lib} PRIVATE -w)
  endforeach()
  set(ktx_gtest gtest gmock)
else()
  find_package(GTest REQUIRED)
  set(ktx_gtest GTest::gtest GTest::gmock)
endif()

add_executable(ktx740_tests ${test_sources} ${cli_test_sources} cmake/test_main.cc)
target_link_libraries(ktx740_tests PRIVATE ktx740form ${cli_test_libs} ${ktx_gtest})
if(NOT WIN32)
  # The tests drive a mock logind through sd-bus themselves.
  target_link_libraries(ktx740_tests PRIVATE PkgConfig::LIBSYSTEMD)
endif()
target_compile_definitions(ktx740_tests PRIVATE
  KTX740_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KTX740_BINARY_DIR="${CMAKE_BINARY_DIR}"
  KTX740_VERSION="${PROJECT_VERSION}")
# The process-level tests of cli/ run the tool itself. On Windows it lies beside the
# test binary (see cli/CMakeLists.txt), where the test driver goes too.
add_dependencies(ktx740_tests ktx740upd)
if(WIN32)
  target_compile_definitions(ktx740_tests PRIVATE KTX740_CLI_PATH="$<TARGET_FILE_NAME:ktx740upd>")
else()
  target_compile_definitions(ktx740_tests PRIVATE KTX740_CLI_PATH="$<TARGET_FILE:ktx740upd>")
endif()

include(GoogleTest)
if(WIN32)
  add_subdirectory(tools/winio_test_driver)
  add_dependencies(ktx740_tests winio_test_driver)
  # Three CTest tests on the one binary (listing the tests through Wine at build
  # time would start Wine for every build): the suite; the tests that install the
  # test driver through Wine's service manager; and those that send console events
  # (Ctrl+C) to ktx740upd.exe, which need a console (cmake/run_with_console.sh).
  add_test(NAME windows_suite COMMAND ktx740_tests --gtest_filter=-WineDriver*:WineConsole*)
  add_test(NAME wine_driver COMMAND ktx740_tests --gtest_filter=WineDriver*)
  add_test(NAME wine_console
           COMMAND ${CMAKE_SOURCE_DIR}/cmake/run_with_console.sh
                   ${CMAKE_BINARY_DIR}/wine_console.log ${CMAKE_CROSSCOMPILING_EMULATOR}
                   $<TARGET_FILE:ktx740_tests> --gtest_filter=WineConsole*)
  set_tests_properties(wine_driver wine_console PROPERTIES LABELS wine RUN_SERIAL ON)
  # The two programs as Windows sees them, without Wine: their manifests parse and ask
  # for the right execution level, their PE headers ask for ASLR and DEP, they import
  # only KnownDLLs and carry no test aid.
  add_test(NAME windows_programs
           COMMAND ${CMAKE_SOURCE_DIR}/packaging/windows/check_programs.sh ${PROJECT_VERSION}
                   $<TARGET_FILE:ktx740upd>:asInvoker
                   $<TARGET_FILE:ktx740upd_win>:requireAdministrator)
  # wine_driver walks all 65,536 PCI locations through the test driver once: minutes
  # under Wine on a busy machine.
  set_tests_properties(wine_driver PROPERTIES TIMEOUT 1800)
else()
  gtest_discover_tests(ktx740_tests DISCOVERY_TIMEOUT 60)
  # The includes of the product's sources against the order of the floors and the
  # test helpers (docs/source-layout.md); and the check itself on a small tree.
  add_test(NAME layers COMMAND ${CMAKE_SOURCE_DIR}/cmake/layers_test.sh ${CMAKE_SOURCE_DIR})
  add_test(NAME layers_self_test COMMAND ${CMAKE_SOURCE_DIR}/cmake/layers_test.sh --self-test)
endif()

if(KTX740_BENCHMARKS AND bench_sources)
  find_package(benchmark REQUIRED)
  add_executable(ktx740_bench ${bench_sources})
  target_link_libraries(ktx740_bench PRIVATE ktx740core benchmark::benchmark_main)
endif()
