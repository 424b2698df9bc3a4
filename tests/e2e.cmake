# The end-to-end suites run the host program as a subprocess: they need it built, and its path.
# network_host_program_test runs it against qo-flag-service too (see service.cmake).
if(QO_BUILD_EXAMPLES)
    foreach(suite e2e_host_program_test network_host_program_test)
        add_dependencies(${suite} qo-flags)
        target_compile_definitions(${suite} PRIVATE
            QO_FLAGS_PROGRAM="$<TARGET_FILE:qo-flags>"
            QO_FLAGS_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
    endforeach()
endif()
