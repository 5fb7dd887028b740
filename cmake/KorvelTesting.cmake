# Test registration helpers. Every test carries a subsystem label so that
# `ctest -L runtime` runs one subsystem. Tests that need CPU 1 or real-time
# priority exclusively pass RESOURCE_LOCK rt_cpu1.
include(CTest)
if(KORVEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Every test that talks over a network runs in a network namespace of its own
# (see tests/common/own_network.sh): parallel tests then never discover each
# other's participants.
set(KORVEL_TEST_LAUNCHER ${PROJECT_SOURCE_DIR}/tests/common/own_network.sh)

# korvel_add_gtest(<name> LABEL <label> SOURCES <src...> [LIBS <lib...>]
#                  [RESOURCE_LOCK <lock...>] [TIMEOUT <s>] [NO_SANITIZE] [NO_TSAN]
#                  [WHOLE])
# By default each TEST() becomes its own CTest test (run in parallel);
# WHOLE registers the executable as a single CTest test.
# NO_SANITIZE: not registered in either sanitizer build; NO_TSAN: not in the
# ThreadSanitizer build (its tests carry the label notsan).
function(korvel_add_gtest name)
  cmake_parse_arguments(A "NO_SANITIZE;NO_TSAN;WHOLE" "LABEL;TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK" ${ARGN})
  if(NOT KORVEL_BUILD_TESTS)
    return()
  endif()
  # A test that the sanitizers cannot follow (thread cancellation) is not
  # registered in a sanitizer build at all.
  if(A_NO_SANITIZE AND (KORVEL_SANITIZE OR KORVEL_TSAN))
    return()
  endif()
  if(A_NO_TSAN AND KORVEL_TSAN)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${KORVEL_TEST_LAUNCHER})
  target_link_libraries(${name} PRIVATE ${A_LIBS} korvel_testutil GTest::gtest GTest::gtest_main Threads::Threads)
  # The tests built on the robot client's internals or above reuse the
  # tests' one precompiled header (tests/CMakeLists.txt): their compile
  # definitions are those it was built with. (The public korvel_zum alone
  # carries none of spdlog's: its tests go without.)
  set(_pch_users korvel_zum_internal korvel_zum_model korvel_sim korvel_vyt korvel_vyt_client)
  set(_pch OFF)
  foreach(lib ${A_LIBS})
    if(lib IN_LIST _pch_users)
      set(_pch ON)
    endif()
  endforeach()
  if(_pch AND TARGET korvel_test_pch)
    target_precompile_headers(${name} REUSE_FROM korvel_test_pch)
  endif()
  set(labels ${A_LABEL})
  if(A_NO_SANITIZE)
    list(APPEND labels nosanitize)
  endif()
  if(A_NO_TSAN)
    list(APPEND labels notsan)
  endif()
  set(props LABELS "${labels}" TIMEOUT ${A_TIMEOUT} ENVIRONMENT "SKIP_DEFAULT_XML_FILE=1")
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  if(A_WHOLE)
    add_test(NAME ${name} COMMAND ${KORVEL_TEST_LAUNCHER} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()
