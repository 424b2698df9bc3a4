# The flag service's suites (label `network`): each test starts its own qo-flag-service on a free
# loopback port through support/FlagService.h and talks to it with libcurl.
find_package(CURL REQUIRED)

if(TARGET qo-flag-service)
    # The support library starts the program, so every suite can; the network client's suites
    # use it too.
    target_compile_definitions(qo_test_support PUBLIC
        QO_FLAG_SERVICE_PROGRAM="$<TARGET_FILE:qo-flag-service>")
    target_link_libraries(qo_test_support PUBLIC CURL::libcurl)
    foreach(suite IN LISTS test_suites)
        qo_runs_program(${suite} qo-flag-service)
    endforeach()
endif()

file(GLOB flag_service_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/flag_service_*_test.cpp)
# Discovered at build time, so the label is applied by a script ctest runs after reading them.
set(flag_service_labels_script ${CMAKE_CURRENT_BINARY_DIR}/flag_service_labels.cmake)
set(flag_service_labels_content "")
foreach(source IN LISTS flag_service_sources)
    get_filename_component(name ${source} NAME_WE)
    if(TARGET qo_flag_service_core)
        target_link_libraries(${name} PRIVATE qo_flag_service_core)
    endif()
    string(APPEND flag_service_labels_content
        "foreach(test IN LISTS ${name}_TESTS)\n"
        "    set_tests_properties(\"\${test}\" PROPERTIES LABELS network)\n"
        "endforeach()\n")
endforeach()
file(GENERATE OUTPUT ${flag_service_labels_script} CONTENT "${flag_service_labels_content}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${flag_service_labels_script})

# The service's answers against the OpenAPI description's own schemas, with Debian's validator
# (python3-jsonschema, python3-yaml). The system's interpreter is preferred: it is the one those
# packages install for.
find_program(QO_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(QO_SYSTEM_PYTHON3 python3)
if(TARGET qo-flag-service AND QO_SYSTEM_PYTHON3)
    add_test(NAME FlagService.ResponsesValidateAgainstTheOpenApiSchemas
        COMMAND ${QO_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/flag_service_schema.py
                $<TARGET_FILE:qo-flag-service> ${PROJECT_SOURCE_DIR}/service/openapi.yaml)
    set_tests_properties(FlagService.ResponsesValidateAgainstTheOpenApiSchemas
        PROPERTIES LABELS network TIMEOUT 120)
endif()
