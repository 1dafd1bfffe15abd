# velmor_add_test(<name> LABEL <area> [e2e] SOURCES ... [LIBS ...] [MAIN qt|widgets|plain|own] [TIMEOUT s])
#
# One GoogleTest executable whose cases are registered with CTest one by one and carry
# the area label (core, server, sync, ssh, screens, terminal, session, identities,
# updates, windows); end-to-end suites carry `e2e` as well. `ctest -L <label>` runs them alone.
#
# MAIN picks the entry point: `plain` is GoogleTest's own; `qt` runs the tests inside a
# QCoreApplication; `widgets` inside a QApplication on the offscreen platform. Both Qt
# mains switch QStandardPaths to test mode so nothing touches the user's real folders.
# `own`: the test defines main() itself.
include(GoogleTest)

function(velmor_add_test name)
    cmake_parse_arguments(T "" "MAIN;TIMEOUT" "LABEL;SOURCES;LIBS" ${ARGN})
    list(POP_FRONT T_LABEL area)
    if(NOT area)
        message(FATAL_ERROR "velmor_add_test(${name}): LABEL is required")
    endif()
    if(NOT T_MAIN)
        set(T_MAIN plain)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock)
    if(T_MAIN STREQUAL "plain")
        target_link_libraries(${name} PRIVATE GTest::gtest_main)
    elseif(T_MAIN STREQUAL "qt")
        target_link_libraries(${name} PRIVATE velmor_test_main_qt)
    elseif(T_MAIN STREQUAL "widgets")
        target_link_libraries(${name} PRIVATE velmor_test_main_widgets)
    elseif(T_MAIN STREQUAL "own")
        # The test defines main() itself.
    else()
        message(FATAL_ERROR "velmor_add_test(${name}): unknown MAIN ${T_MAIN}")
    endif()
    # No ENVIRONMENT property: a list value does not survive test discovery. The Qt
    # test mains pick the offscreen platform themselves, and tests/support compiles in
    # where the source and build trees are.
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES
            LABELS "${area}"
            TIMEOUT ${T_TIMEOUT})
    # Further labels are added once the cases are known: a list in PROPERTIES above
    # would be split on its way through discovery.
    if(T_LABEL)
        set(extra "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
        file(WRITE "${extra}"
            "foreach(case IN LISTS ${name}_TESTS)\n"
            "    set_tests_properties(\"\${case}\" PROPERTIES LABELS [==[${area};${T_LABEL}]==])\n"
            "endforeach()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${extra}")
    endif()
endfunction()
