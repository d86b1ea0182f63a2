# Tests of the checks of a received zone: canonical form and order, the
# ZONEMD digest over RFC 8976's example zones, the DNSSEC signatures over
# zones signed by ldns-signzone.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VERIFY_TEST_ZSCANNER REQUIRED IMPORTED_TARGET libzscanner)
foreach(test canonical zone_check)
  add_executable(verify_${test}_test zonepull/verify/${test}_test.cpp)
  target_link_libraries(verify_${test}_test PRIVATE zp_verify PkgConfig::VERIFY_TEST_ZSCANNER
                        GTest::gtest_main)
  target_include_directories(verify_${test}_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/verify
                             ${VERIFY_TEST_ZSCANNER_INCLUDE_DIRS})
  target_compile_definitions(verify_${test}_test PRIVATE
                             ZP_VERIFY_ZONES="${CMAKE_CURRENT_SOURCE_DIR}/zonepull/verify/zones")
  gtest_discover_tests(verify_${test}_test TEST_PREFIX verify.)
endforeach()
