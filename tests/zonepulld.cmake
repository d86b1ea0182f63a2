# zonepulld: its units on the fake process services (a clock that jumps),
# and the program against real primaries and consumers on loopback.
set(ZPD_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/zonepulld)
add_executable(zonepulld_test
  ${ZPD_TEST_DIR}/conf_test.cpp ${ZPD_TEST_DIR}/held_soa_test.cpp
  ${ZPD_TEST_DIR}/schedule_outcome_test.cpp ${ZPD_TEST_DIR}/daemon_test.cpp
  ${ZPD_TEST_DIR}/report_test.cpp ${ZPD_TEST_DIR}/dns_notify_test.cpp
  ${ZPD_TEST_DIR}/control_client_test.cpp ${ZPD_TEST_DIR}/log_text_test.cpp
  ${ZPD_TEST_DIR}/descriptors_test.cpp ${ZPD_TEST_DIR}/file_trust_test.cpp
  ${ZPD_TEST_DIR}/source_limit_test.cpp ${ZPD_TEST_DIR}/daemon_catalog_test.cpp)
target_include_directories(zonepulld_test PRIVATE ${ZPD_TEST_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(zonepulld_test PRIVATE zpd_core GTest::gtest_main)
gtest_discover_tests(zonepulld_test TEST_PREFIX zonepulld. PROPERTIES TIMEOUT 60)

# Catalog zones: the catalog's conf keys, its reading and the members taken.
add_executable(zonepulld_catalog_test ${ZPD_TEST_DIR}/catalog_test.cpp)
target_include_directories(zonepulld_catalog_test PRIVATE ${ZPD_TEST_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(zonepulld_catalog_test PRIVATE zpd_core GTest::gtest_main)
gtest_discover_tests(zonepulld_catalog_test TEST_PREFIX zonepulld. PROPERTIES TIMEOUT 60)

# The NOTIFY side of the loop, with NOTIFYs built and signed by the test
# support (OpenSSL's HMAC, not the daemon's code).
add_executable(zonepulld_notify_test ${ZPD_TEST_DIR}/daemon_notify_test.cpp)
target_include_directories(zonepulld_notify_test PRIVATE ${ZPD_TEST_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(zonepulld_notify_test PRIVATE zpd_core OpenSSL::Crypto GTest::gtest_main)
# The burst of 10,000 zones takes about a second, twenty in the sanitizer build.
gtest_discover_tests(zonepulld_notify_test TEST_PREFIX zonepulld. PROPERTIES TIMEOUT 120)

add_test(NAME zonepulld.loopback_primary_and_consumers
  COMMAND bash ${ZPD_TEST_DIR}/loopback_test.sh ${PROJECT_SOURCE_DIR}
          $<TARGET_FILE:zonepulld> $<TARGET_FILE:zonepull>)
# Its SOA timers run a few seconds: it runs alone, so that a loaded machine
# does not stretch a check past the windows it waits for.
set_tests_properties(zonepulld.loopback_primary_and_consumers PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)

# The expire and reload commands docs/operators.md gives for NSD and Knot
# consumers, at real ones; SOA timers of seconds, so it too runs alone.
add_test(NAME zonepulld.expiry_at_consumers
  COMMAND bash ${ZPD_TEST_DIR}/expiry_loopback_test.sh ${PROJECT_SOURCE_DIR}
          $<TARGET_FILE:zonepulld> $<TARGET_FILE:zonepull>)
set_tests_properties(zonepulld.expiry_at_consumers PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE)

add_test(NAME zonepulld.notify_loopback
  COMMAND bash ${ZPD_TEST_DIR}/notify_loopback_test.sh ${PROJECT_SOURCE_DIR}
          $<TARGET_FILE:zonepulld> $<TARGET_FILE:zonepull>)
set_tests_properties(zonepulld.notify_loopback PROPERTIES TIMEOUT 180)

# A Knot primary's start-up burst for 10,000 zones, every NOTIFY answered
# (about 20 s, most of it zonepulld's first checks before Knot starts).
add_test(NAME zonepulld.notify_burst_from_knot
  COMMAND bash ${ZPD_TEST_DIR}/notify_burst_test.sh ${PROJECT_SOURCE_DIR}
          $<TARGET_FILE:zonepulld> $<TARGET_FILE:zonepull>)
set_tests_properties(zonepulld.notify_burst_from_knot PROPERTIES TIMEOUT 180)

add_test(NAME zonepulld.socket_unit_verified
  COMMAND bash ${ZPD_TEST_DIR}/socket_unit_test.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE:zonepulld>)
set_tests_properties(zonepulld.socket_unit_verified PROPERTIES TIMEOUT 60)

add_test(NAME zonepulld.reload_control_loopback
  COMMAND bash ${ZPD_TEST_DIR}/control_loopback_test.sh ${PROJECT_SOURCE_DIR}
          $<TARGET_FILE:zonepulld> $<TARGET_FILE:zonepull>)
set_tests_properties(zonepulld.reload_control_loopback PROPERTIES TIMEOUT 120)

add_test(NAME zonepulld.control_stall_loopback
  COMMAND bash ${ZPD_TEST_DIR}/control_stall_test.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE:zonepulld>)
set_tests_properties(zonepulld.control_stall_loopback PROPERTIES TIMEOUT 60)

# Three zones with one key: zonepulld's confs, NSD's and Knot's
# configurations of the same, each checked by its loader; the line counts
# printed (docs/operators.md holds them).
add_executable(zonepulld_side_by_side_test ${ZPD_TEST_DIR}/side_by_side_test.cpp)
target_include_directories(zonepulld_side_by_side_test PRIVATE ${ZPD_TEST_DIR})
target_link_libraries(zonepulld_side_by_side_test PRIVATE zpd_core GTest::gtest_main)
gtest_discover_tests(zonepulld_side_by_side_test TEST_PREFIX zonepulld. PROPERTIES TIMEOUT 60)

add_test(NAME zonepulld.command_line
  COMMAND bash ${ZPD_TEST_DIR}/command_line_test.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE:zonepulld>)
set_tests_properties(zonepulld.command_line PROPERTIES TIMEOUT 30)

add_test(NAME zonepulld.local_root_with_unbound
  COMMAND bash ${ZPD_TEST_DIR}/local_root_test.sh ${PROJECT_SOURCE_DIR}
          $<TARGET_FILE:zonepulld> $<TARGET_FILE:zonepull>)
set_tests_properties(zonepulld.local_root_with_unbound PROPERTIES TIMEOUT 180)

# The control socket's requests and its bounds, on the fake.
add_executable(zonepulld_control_socket_test ${ZPD_TEST_DIR}/control_socket_test.cpp)
target_include_directories(zonepulld_control_socket_test PRIVATE ${ZPD_TEST_DIR})
target_link_libraries(zonepulld_control_socket_test PRIVATE zpd_core GTest::gtest_main)
gtest_discover_tests(zonepulld_control_socket_test TEST_PREFIX zonepulld. PROPERTIES TIMEOUT 60)

# The control command against the built daemon.
add_test(NAME zonepulld.control_command
  COMMAND bash ${ZPD_TEST_DIR}/control_command_test.sh $<TARGET_FILE:zonepulld>)
set_tests_properties(zonepulld.control_command PROPERTIES TIMEOUT 60)

# The consumer asked after a check, its answers built by the test support.
add_executable(zonepulld_consumer_test ${ZPD_TEST_DIR}/consumer_test.cpp)
target_include_directories(zonepulld_consumer_test PRIVATE ${ZPD_TEST_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(zonepulld_consumer_test PRIVATE zpd_core GTest::gtest_main)
gtest_discover_tests(zonepulld_consumer_test TEST_PREFIX zonepulld. PROPERTIES TIMEOUT 60)

# The daemon's own SOA check, the primaries' answers built by the test support.
add_executable(zonepulld_soa_check_test ${ZPD_TEST_DIR}/soa_check_test.cpp)
target_include_directories(zonepulld_soa_check_test PRIVATE ${ZPD_TEST_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(zonepulld_soa_check_test PRIVATE zpd_core OpenSSL::Crypto GTest::gtest_main)
gtest_discover_tests(zonepulld_soa_check_test TEST_PREFIX zonepulld. PROPERTIES TIMEOUT 60)

add_test(NAME zonepulld.consumer_loopback
  COMMAND bash ${ZPD_TEST_DIR}/consumer_loopback_test.sh ${PROJECT_SOURCE_DIR}
          $<TARGET_FILE:zonepulld> $<TARGET_FILE:zonepull>)
set_tests_properties(zonepulld.consumer_loopback PROPERTIES TIMEOUT 120)

# Catalog zones end to end: a Knot producer (cat1 made by Knot, two written
# by the test), zonepulld feeding an NSD and a Knot consumer through its
# member commands, beside a Knot that interprets the catalogs itself.
add_test(NAME zonepulld.catalog_loopback
  COMMAND bash ${ZPD_TEST_DIR}/catalog_loopback_test.sh ${PROJECT_SOURCE_DIR}
          $<TARGET_FILE:zonepulld> $<TARGET_FILE:zonepull>)
set_tests_properties(zonepulld.catalog_loopback PROPERTIES TIMEOUT 90)
