# Tests of the SOA check and the zone transfer.

# Scripted DNS-over-TCP servers on loopback, for scenario tests.
add_library(zp_script_server STATIC support/script_server.cpp)
target_include_directories(zp_script_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(zp_script_server PUBLIC pthread)

# The built agent against scripted servers.
add_executable(transfer_scenarios_test zonepull/xfr/transfer_scenarios_test.cpp)
target_link_libraries(transfer_scenarios_test PRIVATE zp_script_server GTest::gtest_main)
# Needs /usr/bin/python3 with dnspython (python3-dnspython) for the read-back.
target_compile_definitions(transfer_scenarios_test PRIVATE ZONEPULL_PROGRAM="$<TARGET_FILE:zonepull>"
  ZONE_RECORDS_PY="${PROJECT_SOURCE_DIR}/tests/support/zone_records.py")
add_dependencies(transfer_scenarios_test zonepull)
gtest_discover_tests(transfer_scenarios_test PROPERTIES TIMEOUT 60)

# getzone against a faked network and heap.
add_executable(transfer_faults_test zonepull/xfr/transfer_faults_test.cpp)
target_link_libraries(transfer_faults_test PRIVATE zp_xfr zp_fake_platform GTest::gtest_main)
target_include_directories(transfer_faults_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
gtest_discover_tests(transfer_faults_test)

# Names at and below a zone, as the transfer sorts its records.
add_executable(zone_scope_test dns/wire/zone_scope_test.cpp)
target_link_libraries(zone_scope_test PRIVATE zp_xfr GTest::gtest_main)
gtest_discover_tests(zone_scope_test)

# The built agent against a real primary (YADIFA) on loopback; it fails,
# rather than being skipped, where yadifad is missing.
add_test(NAME yadifa_transfer
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/yadifa_transfer_test.sh
                 $<TARGET_FILE:zonepull> ${CMAKE_CURRENT_SOURCE_DIR}/support
                 ${CMAKE_CURRENT_SOURCE_DIR}/data)
set_tests_properties(yadifa_transfer PROPERTIES TIMEOUT 300)

# The built agent against primaries that pack many records into each
# transfer message, with and without ZONEPULL_AXFR_MULTI=1; they fail, rather
# than being skipped, where knotd, yadifad or kdig is missing.
foreach(primary knot yadifa)
  add_test(NAME multi_primary_${primary}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/multi_primary_test.sh ${primary}
                   $<TARGET_FILE:zonepull> ${CMAKE_CURRENT_SOURCE_DIR}/support)
  set_tests_properties(multi_primary_${primary} PROPERTIES TIMEOUT 300)
endforeach()

# The built agent against a primary (Knot DNS) that listens on ::1 only; it
# fails, rather than being skipped, where knotd or kdig is missing.
add_test(NAME ipv6_primary_knot
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/ipv6_primary_test.sh
                 $<TARGET_FILE:zonepull> ${CMAKE_CURRENT_SOURCE_DIR}/support)
set_tests_properties(ipv6_primary_knot PROPERTIES TIMEOUT 300)

# The built agent against Knot DNS, NSD and YADIFA serving a zone of today's
# record types and a signed zone: the modern profile's file against kdig's
# AXFR and four parsers, and the default profile's count of the records it
# does not write; they fail, rather than being skipped, where a server or a
# checker is missing.
foreach(primary knot nsd yadifa)
  add_test(NAME modern_primary_${primary}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/modern_primaries_test.sh ${primary}
                   $<TARGET_FILE:zonepull> ${CMAKE_CURRENT_SOURCE_DIR}/support
                   ${CMAKE_CURRENT_SOURCE_DIR}/data)
  set_tests_properties(modern_primary_${primary} PROPERTIES TIMEOUT 300)
endforeach()

# Names expanded as dn_expand expands them, without it where it can be.
add_executable(wire_name_test dns/wire/wire_name_test.cpp)
target_link_libraries(wire_name_test PRIVATE zp_run zp_platform GTest::gtest_main)
gtest_discover_tests(wire_name_test)

# A received record as a value: fields, RDATA cursors, the profiles' extents.
add_executable(wire_record_test dns/wire/record_test.cpp)
target_link_libraries(wire_record_test PRIVATE zp_wire GTest::gtest_main)
target_include_directories(wire_record_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
gtest_discover_tests(wire_record_test)

# The IXFR difference: condensed, applied to a zone file held, and refused
# where it does not add up.
add_executable(ixfr_difference_test zonepull/xfr/ixfr_difference_test.cpp)
target_link_libraries(ixfr_difference_test PRIVATE zp_xfr zp_zscanner GTest::gtest_main)
gtest_discover_tests(ixfr_difference_test)
