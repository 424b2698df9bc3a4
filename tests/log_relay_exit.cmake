# A host process that returns from main while SDK threads log and one sits in a relay pause must
# exit cleanly. ctest checks the exit status; under the sanitizer presets the program is
# instrumented like everything else, so a report fails the test too.
add_executable(log_relay_exit ${CMAKE_CURRENT_LIST_DIR}/log_relay_exit/main.cpp)
target_link_libraries(log_relay_exit PRIVATE QoLDCSDKWrapper10 ldclientapi QoBaseCore10
                      QoMonotonicSleep10 nlohmann_json::nlohmann_json)
add_test(NAME LogRelayExit.MainReturnsWhileSdkThreadsLogAndPause COMMAND log_relay_exit)
set_tests_properties(LogRelayExit.MainReturnsWhileSdkThreadsLogAndPause PROPERTIES TIMEOUT 120)
