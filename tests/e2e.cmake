# The end-to-end suites run the host program as a subprocess through support/QoFlags.h: they need
# it built, and the support library needs its path.
# network_host_program_test runs it against qo-flag-service too (see service.cmake).
if(QO_BUILD_EXAMPLES)
    target_compile_definitions(qo_test_support PRIVATE
        QO_FLAGS_PROGRAM="$<TARGET_FILE:qo-flags>"
        QO_FLAGS_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
    foreach(suite e2e_host_program_test network_host_program_test)
        qo_runs_program(${suite} qo-flags)
    endforeach()
endif()
