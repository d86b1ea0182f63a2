# Tests of the manual pages, the install rules and the example refresh loop.
set(DOCS_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/docs)

add_test(NAME docs.man_pages_render_cleanly
  COMMAND bash ${DOCS_TEST_DIR}/man_warnings_test.sh
          ${PROJECT_SOURCE_DIR}/docs/zonepull.8 ${PROJECT_SOURCE_DIR}/docs/srvpoke.8
          ${PROJECT_SOURCE_DIR}/docs/zonepulld.8)

add_test(NAME docs.install_puts_programs_and_pages
  COMMAND bash ${DOCS_TEST_DIR}/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
          ${CMAKE_INSTALL_SBINDIR} ${CMAKE_INSTALL_MANDIR} ${CMAKE_INSTALL_DATAROOTDIR}/doc/zonepull)

add_test(NAME docs.refresh_loop_acts_on_each_status
  COMMAND bash ${DOCS_TEST_DIR}/refresh_loop_test.sh ${PROJECT_SOURCE_DIR})

add_test(NAME docs.refresh_loop_with_yadifa
  COMMAND bash ${DOCS_TEST_DIR}/refresh_loop_yadifa_test.sh ${PROJECT_SOURCE_DIR}
          $<TARGET_FILE:zonepull> $<TARGET_FILE:srvpoke> $<TARGET_FILE:semwatch>)

set_tests_properties(docs.man_pages_render_cleanly docs.install_puts_programs_and_pages
  docs.refresh_loop_acts_on_each_status docs.refresh_loop_with_yadifa
  PROPERTIES TIMEOUT 180)
