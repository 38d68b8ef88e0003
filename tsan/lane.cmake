# The thread lane: the test programs of the concurrent areas that open no window, built with
# ThreadSanitizer in build/tsan (the "tsan" preset, scripts/tsan) and run by the dev build's
# CTest as tests named "tsan.<Suite>", one per suite (tsan/CMakeLists.txt). Cold, their build took
# 637 CPU-s (ccache off, two cores, -j2) and a run of their tests, a process per suite, 269 CPU-s
# (-j3 on two cores).
set(KRVN_TSAN_PROGRAMS
  common_tests
  launcher_api_tests
  launcher_core_tests
  launcher_download_tests
  launcher_game_tests
  launcher_launch_tests
  launcher_launcher_update_tests
  launcher_mods_tests
  launcher_session_tests
  launcher_updater_tests
  launcher_voice_tests
  launcher_voice_audio_tests
  launcher_watch_tests)

# The dev build lists each lane program's tests after linking it: the lane's programs are built
# later, by a test, and hold the same tests.
function(krvn_tsan_list_tests name)
  if(NOT name IN_LIST KRVN_TSAN_PROGRAMS)
    return()
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D PROGRAM=$<TARGET_FILE:${name}>
            -D OUT=${CMAKE_BINARY_DIR}/tsan/${name}.list -P ${PROJECT_SOURCE_DIR}/tsan/list_tests.cmake
    VERBATIM)
endfunction()
