# Tests of the transaction signatures.

# The module against a primary's side written from the RFC (support/tsig_signer.hpp).
add_executable(tsig_test dns/tsig/tsig_test.cpp)
# The signer side uses OpenSSL itself, linked as usual.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(tsig_test PRIVATE zp_tsig zp_fake_platform OpenSSL::Crypto GTest::gtest_main)
target_include_directories(tsig_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
gtest_discover_tests(tsig_test)

# The built agent against real primaries that allow transfers only with the
# key; each algorithm against at least one. They fail, rather than being
# skipped, where a daemon or kdig is missing.
add_test(NAME tsig_primary_knot
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/tsig_primary_test.sh knot
                 $<TARGET_FILE:zonepull> ${CMAKE_CURRENT_SOURCE_DIR}/support
                 hmac-sha256 hmac-sha512 hmac-sha384 hmac-sha224 hmac-sha1 hmac-md5)
add_test(NAME tsig_primary_yadifa
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/tsig_primary_test.sh yadifa
                 $<TARGET_FILE:zonepull> ${CMAKE_CURRENT_SOURCE_DIR}/support
                 hmac-sha256 hmac-sha1 hmac-md5)
set_tests_properties(tsig_primary_knot tsig_primary_yadifa PROPERTIES TIMEOUT 300)

# A proxy between the agent and a signing primary changes the signed answers.
add_test(NAME tsig_proxy
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/tsig_proxy_test.py
                 $<TARGET_FILE:zonepull> ${CMAKE_CURRENT_SOURCE_DIR}/support)
set_tests_properties(tsig_proxy PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
add_test(NAME tsig_primary_nsd
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/tsig_primary_test.sh nsd
                 $<TARGET_FILE:zonepull> ${CMAKE_CURRENT_SOURCE_DIR}/support
                 hmac-sha256 hmac-sha384)
set_tests_properties(tsig_primary_nsd PROPERTIES TIMEOUT 300)

# An IXFR signed with the key from Knot with a journal: one change of many
# messages, two changes in one answer, the file against kdig's AXFR.
add_test(NAME ixfr_tsig_knot
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/ixfr_tsig_knot_test.sh
                 $<TARGET_FILE:zonepull> ${CMAKE_CURRENT_SOURCE_DIR}/support)
set_tests_properties(ixfr_tsig_knot PROPERTIES TIMEOUT 120)
