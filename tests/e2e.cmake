# The end-to-end suites run the host program as a subprocess: they need it built, and its path.
if(QO_BUILD_EXAMPLES)
    add_dependencies(e2e_host_program_test qo-flags)
    target_compile_definitions(e2e_host_program_test PRIVATE
        QO_FLAGS_PROGRAM="$<TARGET_FILE:qo-flags>"
        QO_FLAGS_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
endif()
