# The stand-in SDK's network mode against qo-flag-service: change to listener and bursts. The
# benchmark starts the service it measures.
if(TARGET qo-flag-service)
    add_executable(qo_bench_network ${CMAKE_CURRENT_LIST_DIR}/network_bench.cpp)
    target_link_libraries(qo_bench_network PRIVATE qo_bench_service ldclientapi_control
                          benchmark::benchmark)
    add_dependencies(qo_bench qo_bench_network)
endif()
