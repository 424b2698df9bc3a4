# qo-flag-service's floor and fan-out curve: the benchmark starts the service it measures.
if(TARGET qo-flag-service)
    find_package(Threads REQUIRED)
    add_executable(qo_bench_flag_service ${CMAKE_CURRENT_LIST_DIR}/flag_service_bench.cpp)
    target_link_libraries(qo_bench_flag_service PRIVATE qo_bench_service benchmark::benchmark
                          Threads::Threads)
    add_dependencies(qo_bench qo_bench_flag_service)
endif()

# The service's endpoints in this process, without a socket.
if(TARGET qo_flag_service_core)
    add_executable(qo_bench_endpoints ${CMAKE_CURRENT_LIST_DIR}/endpoints_bench.cpp)
    target_include_directories(qo_bench_endpoints PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(qo_bench_endpoints PRIVATE qo_flag_service_core qo_test_tools
                          benchmark::benchmark)
    add_dependencies(qo_bench qo_bench_endpoints)
endif()
