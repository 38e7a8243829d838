add_executable(moravel-host host_main.cpp)
target_link_libraries(moravel-host PRIVATE moravel_link moravel_app moravel_platform moravel_runtime)
