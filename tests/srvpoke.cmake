# Tests of srvpoke and its event semaphores. The program tests run the built
# srvpoke and semwatch.
add_executable(srvpoke_test srvpoke/srvpoke_test.cpp srvpoke/event_sem_test.cpp)
target_link_libraries(srvpoke_test PRIVATE event_sem zp_fake_platform GTest::gtest_main)
target_compile_definitions(srvpoke_test PRIVATE
  SRVPOKE_PATH="$<TARGET_FILE:srvpoke>"
  SEMWATCH_PATH="$<TARGET_FILE:semwatch>")
add_dependencies(srvpoke_test srvpoke semwatch)
gtest_discover_tests(srvpoke_test PROPERTIES TIMEOUT 120)
