# qo_test_tools: the helpers of tests/support that need no GoogleTest (child processes, files, the
# flag service, an HTTP client, tinyproxy, TLS certificates, the service's log times, a barrier,
# the recording sleep and the relayed log), so that the benchmarks link the same code as the tests
# instead of compiling test sources of their own. The tests include this file, and so do the
# benchmarks, which the release preset builds without the tests; the first to come defines it.
if(TARGET qo_test_tools)
    return()
endif()

find_package(CURL REQUIRED)
find_package(Threads REQUIRED)

set(qo_test_tools_sources Barrier.cpp ChildProcess.cpp Files.cpp FlagService.cpp HttpClient.cpp
    RecordingSleep.cpp RelayedLog.cpp ServiceLog.cpp TinyProxy.cpp TlsCertificates.cpp)
list(TRANSFORM qo_test_tools_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
add_library(qo_test_tools STATIC ${qo_test_tools_sources})
# They include each other as "support/...".
target_include_directories(qo_test_tools PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(qo_test_tools
    PUBLIC QoMonotonicSleep10 QoBaseCore10_control Threads::Threads
    PRIVATE Boost::filesystem CURL::libcurl)
target_compile_definitions(qo_test_tools
    PUBLIC QO_FLAG_SERVICE_PROGRAM="$<TARGET_FILE:qo-flag-service>"
    PRIVATE QO_MAKE_TEST_CERTS="${CMAKE_CURRENT_LIST_DIR}/make-test-certs.sh"
            QO_RUN_TINYPROXY="${CMAKE_CURRENT_LIST_DIR}/run-tinyproxy.sh")
