# qo-flag-service's floor and fan-out curve: the benchmark starts the service it measures.
if(TARGET qo-flag-service)
    find_package(Threads REQUIRED)
    add_executable(qo_bench_flag_service ${CMAKE_CURRENT_LIST_DIR}/flag_service_bench.cpp)
    target_link_libraries(qo_bench_flag_service PRIVATE qo_bench_service benchmark::benchmark
                          Threads::Threads)
    add_dependencies(qo_bench qo_bench_flag_service)
endif()
