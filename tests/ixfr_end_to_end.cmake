# zonepull's IXFR over sockets, end to end: real primaries with a journal,
# and scripted primaries for every reason to fall back to AXFR. They fail,
# rather than being skipped, where a server, kdig or a checker is missing.
foreach(primary knot yadifa)
  add_test(NAME ixfr_primary_${primary}
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/ixfr_primaries_test.py
                   ${primary} $<TARGET_FILE:zonepull> ${CMAKE_CURRENT_SOURCE_DIR}/support)
  set_tests_properties(ixfr_primary_${primary} PROPERTIES TIMEOUT 120
                       ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endforeach()

# Every reason to give up an IXFR for an AXFR, each with a scripted primary,
# ending with the AXFR's zone, or the file held kept when the AXFR fails too.
add_test(NAME ixfr_fallback
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/zonepull/ixfr_fallback_test.py
                 $<TARGET_FILE:zonepull> ${CMAKE_CURRENT_SOURCE_DIR}/support)
set_tests_properties(ixfr_fallback PROPERTIES TIMEOUT 120 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
