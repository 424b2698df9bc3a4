# The stand-in SDK's network mode against qo-flag-service: change to listener and bursts. The
# benchmark starts the service it measures.
if(TARGET qo-flag-service)
    find_package(CURL REQUIRED)
    add_executable(qo_bench_network ${CMAKE_CURRENT_LIST_DIR}/network_bench.cpp)
    target_link_libraries(qo_bench_network PRIVATE ldclientapi_control benchmark::benchmark
                          CURL::libcurl)
    target_compile_definitions(qo_bench_network PRIVATE
        QO_FLAG_SERVICE_PROGRAM="$<TARGET_FILE:qo-flag-service>")
    add_dependencies(qo_bench_network qo-flag-service)
    add_dependencies(qo_bench qo_bench_network)
endif()
