# Tests of the option scanner, the agent's entry routine and the platform layer.
add_executable(options_test zonepull/options_test.cpp)
target_link_libraries(options_test PRIVATE zp_options GTest::gtest_main)
gtest_discover_tests(options_test)

add_executable(platform_test platform_test.cpp)
target_link_libraries(platform_test PRIVATE zp_platform zp_process zp_fake_platform GTest::gtest_main)
gtest_discover_tests(platform_test)

# The rule for the temporary file's directory, on real directories.
add_executable(temp_directory_test zonepull/run/temp_directory_test.cpp)
target_link_libraries(temp_directory_test PRIVATE zp_run GTest::gtest_main)
gtest_discover_tests(temp_directory_test)

# The entry routine, in forked children, with getzone replaced by a fake.
add_library(fake_getzone STATIC support/fake_getzone.cpp)
target_link_libraries(fake_getzone PUBLIC zp_run zp_platform)
target_include_directories(fake_getzone PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_include_directories(fake_getzone PRIVATE ${CMAKE_SOURCE_DIR}/zonepull)
add_executable(entry_test zonepull/entry_test.cpp)
target_link_libraries(entry_test PRIVATE zp_entry fake_getzone zp_fake_platform GTest::gtest_main)
gtest_discover_tests(entry_test PROPERTIES TIMEOUT 60)

# The built program itself, for its command-line failures.
add_executable(entry_program_test zonepull/entry_program_test.cpp)
target_link_libraries(entry_program_test PRIVATE GTest::gtest_main)
target_include_directories(entry_program_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_compile_definitions(entry_program_test PRIVATE ZONEPULL_PATH="$<TARGET_FILE:zonepull>")
add_dependencies(entry_program_test zonepull)
gtest_discover_tests(entry_program_test PROPERTIES TIMEOUT 60)
