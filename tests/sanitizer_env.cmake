# Read by ctest before it runs the sanitizer build's tests (a test include
# file), so that every test and every child it starts (zonepull under the
# Python and shell tests, forked children under GoogleTest) sees it.
# A sanitizer report ends the process with 99, a status zonepull never
# exits with (it uses 0 to 3) and no test takes for success; the first
# report ends the process. Options the caller sets come after ours and win.
set(zp_sanitizer_options "exitcode=99:halt_on_error=1:abort_on_error=0")
foreach(zp_variable ASAN_OPTIONS UBSAN_OPTIONS)
  if(DEFINED ENV{${zp_variable}} AND NOT "$ENV{${zp_variable}}" STREQUAL "")
    set(ENV{${zp_variable}} "${zp_sanitizer_options}:$ENV{${zp_variable}}")
  else()
    set(ENV{${zp_variable}} "${zp_sanitizer_options}")
  endif()
endforeach()
set(ENV{UBSAN_OPTIONS} "print_stacktrace=1:$ENV{UBSAN_OPTIONS}")
