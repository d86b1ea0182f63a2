# The zonepull@ service's command (zonepulld --once) against YADIFA, alone and feeding NSD
# or Knot (the guide's worked example), and the Debian package:
# built from a clean clone, checked, installed, used and purged. The package
# test builds its own binaries, so it runs in the normal build only; it
# changes the machine's installed packages, so it holds a lock (one at a
# time on the machine, see the script) and exits 77 without root.
set(PACKAGE_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/package)

add_test(NAME package.refresh_service_command
  COMMAND bash ${PACKAGE_TEST_DIR}/refresh_service_test.sh ${PROJECT_SOURCE_DIR}
          $<TARGET_FILE:zonepulld> $<TARGET_FILE:zonepull>)
foreach(server nsd knot)
  add_test(NAME package.refresh_service_feeds_${server}
    COMMAND bash ${PACKAGE_TEST_DIR}/feed_server_test.sh ${server} ${PROJECT_SOURCE_DIR}
            $<TARGET_FILE:zonepulld> $<TARGET_FILE:zonepull>)
endforeach()
set_tests_properties(package.refresh_service_command package.refresh_service_feeds_nsd
  package.refresh_service_feeds_knot PROPERTIES TIMEOUT 180 LABELS package SKIP_RETURN_CODE 77)

if(NOT ZP_SANITIZE)
  add_test(NAME package.deb_build_install_remove
    COMMAND bash ${PACKAGE_TEST_DIR}/package_test.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(package.deb_build_install_remove PROPERTIES
    TIMEOUT 900 LABELS package SKIP_RETURN_CODE 77 PROCESSORS 4
    RESOURCE_LOCK system_packages)
endif()
