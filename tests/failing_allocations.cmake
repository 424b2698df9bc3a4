# Suites that make allocations fail replace the global operator new, so the replacement is linked
# into them alone, never into the shared test support.
add_library(qo_failing_allocations OBJECT ${CMAKE_CURRENT_LIST_DIR}/support/alloc/FailingAllocations.cpp)
target_include_directories(qo_failing_allocations PRIVATE ${CMAKE_CURRENT_LIST_DIR})
foreach(suite log_relay_memory_test startup_memory_test user_context_memory_test)
    target_link_libraries(${suite} PRIVATE qo_failing_allocations)
endforeach()
