# Tests of the transaction signatures.

# The module against a primary's side written from the RFC (support/tsig_signer.hpp).
add_executable(tsig_test zonepull/tsig_test.cpp)
target_link_libraries(tsig_test PRIVATE zp_tsig GTest::gtest_main)
target_include_directories(tsig_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
gtest_discover_tests(tsig_test)
