# Tests of the type and class texts, the SOA reader, the tables and the zone file writer.
add_executable(type_class_text_test zonepull/text/type_class_text_test.cpp)
target_link_libraries(type_class_text_test PRIVATE zp_text GTest::gtest_main)
gtest_discover_tests(type_class_text_test)

add_executable(zone_writer_test zonepull/zonefile/zone_writer_test.cpp)
target_link_libraries(zone_writer_test PRIVATE zp_zonefile zp_fake_platform GTest::gtest_main)
gtest_discover_tests(zone_writer_test)

add_executable(soa_reader_test zonepull/xfr/soa_reader_test.cpp)
target_link_libraries(soa_reader_test PRIVATE zp_xfr zp_fake_platform GTest::gtest_main)
gtest_discover_tests(soa_reader_test)

add_executable(service_tables_test zonepull/zonefile/service_tables_test.cpp)
target_link_libraries(service_tables_test PRIVATE zp_zonefile zp_fake_platform GTest::gtest_main)
gtest_discover_tests(service_tables_test)

# Needs /usr/bin/python3 with dnspython (python3-dnspython).
add_executable(zone_writer_roundtrip_test zonepull/zonefile/zone_writer_roundtrip_test.cpp)
target_link_libraries(zone_writer_roundtrip_test PRIVATE zp_zonefile GTest::gtest_main)
target_compile_definitions(zone_writer_roundtrip_test PRIVATE
  ZONE_RECORDS_PY="${PROJECT_SOURCE_DIR}/tests/support/zone_records.py")
gtest_discover_tests(zone_writer_roundtrip_test)

# A benchmark, not a test: prints the writer's speed over 1,000,000 records.
add_executable(zone_writer_bench zonepull/zonefile/zone_writer_bench.cpp)
target_link_libraries(zone_writer_bench PRIVATE zp_zonefile)

add_executable(modern_writer_test zonepull/zonefile/modern_writer_test.cpp)
target_link_libraries(modern_writer_test PRIVATE zp_zonefile GTest::gtest_main)
gtest_discover_tests(modern_writer_test)

add_executable(rdata_shape_test zonepull/zonefile/rdata_shape_test.cpp)
target_link_libraries(rdata_shape_test PRIVATE zp_zonefile GTest::gtest_main)
gtest_discover_tests(rdata_shape_test)

add_executable(rrsig_text_test zonepull/zonefile/rrsig_text_test.cpp)
target_link_libraries(rrsig_text_test PRIVATE zp_zonefile GTest::gtest_main)
gtest_discover_tests(rrsig_text_test)

# Needs kzonecheck, nsd-checkzone, ldns-read-zone and /usr/bin/python3 with
# dnspython (knot, nsd, ldnsutils, python3-dnspython).
add_executable(modern_contract_test zonepull/zonefile/modern_contract_test.cpp)
target_link_libraries(modern_contract_test PRIVATE zp_zonefile GTest::gtest_main)
target_compile_definitions(modern_contract_test PRIVATE
  ZONE_RECORDS_PY="${PROJECT_SOURCE_DIR}/tests/support/zone_records.py")
gtest_discover_tests(modern_contract_test)
