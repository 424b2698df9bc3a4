# A host process that returns from main while SDK threads log, one sits in a relay pause, and every
# other entry point of the library is in use on other threads, must exit cleanly: once with a
# wrapper that is never deleted, once with a static one. ctest checks the exit status; under the
# sanitizer presets the program is instrumented like everything else, so a report fails the test
# too.
add_executable(log_relay_exit ${CMAKE_CURRENT_LIST_DIR}/log_relay_exit/main.cpp)
target_link_libraries(log_relay_exit PRIVATE QoLDCSDKWrapper10 ldclientapi_control
                      QoBaseCore10_control QoBase10_control QoMonotonicSleep10)
foreach(wrapper never-deleted static)
    set(test LogRelayExit.MainReturnsWhileEveryEntryPointIsInUse.${wrapper})
    add_test(NAME ${test} COMMAND log_relay_exit ${wrapper})
    set_tests_properties(${test} PROPERTIES TIMEOUT 120)
endforeach()
