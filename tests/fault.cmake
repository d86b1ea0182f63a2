# Fault tests: a transfer cut at every byte, servers that stall, transfers
# that never end under ZONEPULL_MAX_BYTES and ZONEPULL_MAX_SECONDS, closed
# standard descriptors and unsafe temporary directories at start, SIGKILL and
# the ending signals during a large transfer, a full disk, and 50 transfers
# at once from YADIFA; each runs the built program against servers on
# loopback. Also the replay of the fuzz
# corpora and of every saved fuzz regression through the targets' entries.
set(FAULT_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fault)
set(FAULT_PYTHON /usr/bin/python3)

foreach(script cut_transfer stalled_server kill_transfer signal_transfer full_disk load_yadifa
               start_up_guards transfer_bounds)
  add_test(NAME fault_${script}
           COMMAND ${FAULT_PYTHON} ${FAULT_DIR}/${script}.py $<TARGET_FILE:zonepull>)
  # No byte-code caches in the source tree.
  set_tests_properties(fault_${script} PROPERTIES TIMEOUT 150 LABELS fault
                       ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endforeach()
# They start many processes of their own; the load test may take longer on
# a machine of two cores.
set_tests_properties(fault_cut_transfer fault_kill_transfer fault_signal_transfer fault_load_yadifa
                     PROPERTIES PROCESSORS 6)
set_tests_properties(fault_load_yadifa PROPERTIES TIMEOUT 300)

set(FUZZ_DIR ${PROJECT_SOURCE_DIR}/fuzz)
set(fuzz_replay_print_output_LIBS zp_zonefile)
set(fuzz_replay_print_output_modern_LIBS zp_zonefile)
set(fuzz_replay_read_soa_LIBS zp_xfr)
set(fuzz_replay_dump_message_LIBS zp_dump)
set(fuzz_replay_getzone_LIBS zp_xfr)
set(fuzz_replay_tsig_verify_LIBS zp_tsig)
set(fuzz_replay_zone_check_LIBS zp_verify)
set(fuzz_replay_dns_notify_LIBS zpd_core)
set(fuzz_replay_catalog_reader_LIBS zpd_catalog)
foreach(target print_output print_output_modern read_soa dump_message getzone tsig_verify
               zone_check dns_notify catalog_reader)
  add_executable(fuzz_replay_${target} ${FUZZ_DIR}/${target}_fuzz.cpp ${FUZZ_DIR}/replay_main.cpp)
  target_include_directories(fuzz_replay_${target} PRIVATE ${FUZZ_DIR})
  target_link_libraries(fuzz_replay_${target} PRIVATE ${fuzz_replay_${target}_LIBS})
  add_test(NAME fuzz_replay_${target}
           COMMAND fuzz_replay_${target} ${FUZZ_DIR}/corpus/${target} ${FUZZ_DIR}/regressions/${target})
  set_tests_properties(fuzz_replay_${target} PROPERTIES TIMEOUT 120 LABELS fuzz)
endforeach()
target_compile_definitions(fuzz_replay_zone_check PRIVATE
                           ZP_FUZZ_ANCHOR="${PROJECT_SOURCE_DIR}/tests/zonepull/verify/zones/signed.ds")
