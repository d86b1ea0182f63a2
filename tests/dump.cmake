# Tests of the message dump.
add_executable(message_dump_test zonepull/dump/message_dump_test.cpp)
target_link_libraries(message_dump_test PRIVATE zp_dump GTest::gtest_main)
gtest_discover_tests(message_dump_test)
