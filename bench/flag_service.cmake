# qo-flag-service's floor and fan-out curve: the benchmark starts the service it measures.
if(TARGET qo-flag-service)
    find_package(CURL REQUIRED)
    find_package(Threads REQUIRED)
    add_executable(qo_bench_flag_service ${CMAKE_CURRENT_LIST_DIR}/flag_service_bench.cpp)
    target_link_libraries(qo_bench_flag_service PRIVATE benchmark::benchmark CURL::libcurl
                          Threads::Threads)
    target_compile_definitions(qo_bench_flag_service PRIVATE
        QO_FLAG_SERVICE_PROGRAM="$<TARGET_FILE:qo-flag-service>")
    add_dependencies(qo_bench_flag_service qo-flag-service)
    add_dependencies(qo_bench qo_bench_flag_service)
endif()
