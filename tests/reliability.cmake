# The stress suites carry the label `stress`, so that `ctest -L stress` (for instance under the
# tsan preset) runs just them. Their tests are discovered at build time, so the label is applied
# by a script ctest runs after it has read the discovered tests.
file(GLOB stress_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/stress_*_test.cpp)
set(stress_labels_script ${CMAKE_CURRENT_BINARY_DIR}/stress_labels.cmake)
set(stress_labels_content "")
foreach(source IN LISTS stress_sources)
    get_filename_component(name ${source} NAME_WE)
    string(APPEND stress_labels_content
        "foreach(test IN LISTS ${name}_TESTS)\n"
        "    set_tests_properties(\"\${test}\" PROPERTIES LABELS stress)\n"
        "endforeach()\n")
endforeach()
file(GENERATE OUTPUT ${stress_labels_script} CONTENT "${stress_labels_content}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${stress_labels_script})

# The key-leak test also runs the host program, when this build has it.
if(QO_BUILD_EXAMPLES)
    target_compile_definitions(secrets_test PRIVATE QO_FLAGS_PROGRAM="$<TARGET_FILE:qo-flags>")
    qo_runs_program(secrets_test qo-flags)
endif()
