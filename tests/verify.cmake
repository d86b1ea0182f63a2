# Tests of the checks of a received zone: canonical form and order, the
# ZONEMD digest over RFC 8976's example zones, the DNSSEC signatures over
# zones signed by ldns-signzone.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VERIFY_TEST_ZSCANNER REQUIRED IMPORTED_TARGET libzscanner)
foreach(test canonical zone_check public_key trust_anchor)
  add_executable(verify_${test}_test zonepull/verify/${test}_test.cpp)
  target_link_libraries(verify_${test}_test PRIVATE zp_verify PkgConfig::VERIFY_TEST_ZSCANNER
                        GTest::gtest_main)
  target_include_directories(verify_${test}_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/verify
                             ${CMAKE_CURRENT_SOURCE_DIR}/support ${VERIFY_TEST_ZSCANNER_INCLUDE_DIRS})
  target_compile_definitions(verify_${test}_test PRIVATE
                             ZP_VERIFY_ZONES="${CMAKE_CURRENT_SOURCE_DIR}/zonepull/verify/zones")
  gtest_discover_tests(verify_${test}_test TEST_PREFIX verify.)
endforeach()

# The bounds on the signature checks, over zones made for each run with
# keys of that run (the fixture below).
add_test(NAME verify.keytrap_zones
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/verify/keytrap_zones.sh
                 ${CMAKE_CURRENT_BINARY_DIR}/keytrap_zones)
set_tests_properties(verify.keytrap_zones PROPERTIES FIXTURES_SETUP keytrap_zones
                     ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
add_executable(verify_keytrap_test zonepull/verify/keytrap_test.cpp)
target_link_libraries(verify_keytrap_test PRIVATE zp_verify PkgConfig::VERIFY_TEST_ZSCANNER GTest::gtest_main)
target_include_directories(verify_keytrap_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/verify
                           ${VERIFY_TEST_ZSCANNER_INCLUDE_DIRS})
target_compile_definitions(verify_keytrap_test PRIVATE
                           ZP_KEYTRAP_ZONES="${CMAKE_CURRENT_BINARY_DIR}/keytrap_zones")
gtest_discover_tests(verify_keytrap_test TEST_PREFIX verify.
                     PROPERTIES FIXTURES_REQUIRED keytrap_zones)

# The built agent against Knot primaries serving the example zones, changed
# copies of them, and a signed zone. It fails, rather than being skipped,
# where knotd or the ldns tools are missing.
add_test(NAME verify.zonemd_primary
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/verify/zonemd_primary_test.sh
                 $<TARGET_FILE:zonepull> ${CMAKE_CURRENT_SOURCE_DIR}/support
                 ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/verify/zones)
set_tests_properties(verify.zonemd_primary PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)

# The checks' settings, read through a fake environment.
add_executable(check_settings_test zonepull/run/check_settings_test.cpp)
target_link_libraries(check_settings_test PRIVATE zp_run GTest::gtest_main)
gtest_discover_tests(check_settings_test TEST_PREFIX verify.)
