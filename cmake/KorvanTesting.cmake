# korvan_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s]
#                 [RESOURCE_LOCK lock] [ENVIRONMENT_MODIFICATION op])
# Builds one GoogleTest executable and registers each of its tests with CTest.
# The tests find the source tree, the build tree and the artifact folder
# through tests/support (compiled in; KORVAN_SOURCE_DIR, KORVAN_BINARY_DIR and
# KORVAN_TEST_ARTIFACTS in the environment override them).
# A test that calls GTEST_SKIP() (for example because the hermetic runner is
# not there) is reported by CTest as skipped, never as passed.
find_package(GTest REQUIRED)
include(GoogleTest)

set(KORVAN_TEST_ARTIFACTS "${PROJECT_BINARY_DIR}/test-artifacts" CACHE PATH
    "Folder where tests leave screenshots and other files for review")

function(korvan_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS;ENVIRONMENT_MODIFICATION" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    # Every test program registers the test families (tests/families) beside
    # the product's.
    target_link_libraries(${name} PRIVATE korvan_options korvan_test_support ${ARG_LIBS}
                          korvan_test_families GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${KORVAN_INCLUDE_DIRS} ${PROJECT_SOURCE_DIR}/tests)
    set(labels)
    if(ARG_LABELS)
        set(labels LABELS "${ARG_LABELS}")
    endif()
    # Tests that share a fixed resource (the mDNS port 5353) never run side by side.
    if(ARG_RESOURCE_LOCK)
        list(APPEND labels RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    if(ARG_ENVIRONMENT_MODIFICATION)
        # The discovered tests get their properties through a generated script
        # that splits any list, so only a single operation arrives intact.
        list(LENGTH ARG_ENVIRONMENT_MODIFICATION env_op_count)
        if(env_op_count GREATER 1)
            message(FATAL_ERROR "korvan_add_test(${name}): one ENVIRONMENT_MODIFICATION operation only")
        endif()
        list(APPEND labels ENVIRONMENT_MODIFICATION "${ARG_ENVIRONMENT_MODIFICATION}")
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES
            SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
            TIMEOUT ${ARG_TIMEOUT}
            ${labels}
    )
endfunction()
