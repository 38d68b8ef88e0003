# The thread lane: the test programs of the concurrent areas that open no window, built with
# ThreadSanitizer in build/tsan (the "tsan" preset, scripts/tsan) and run by the dev build's
# CTest as tests named "tsan.<Suite>", one per suite (tsan/CMakeLists.txt). Cold, clang builds
# them in 835 CPU-s, 7:15 (ccache off, two cores, -j2; g++ took 924 CPU-s and 4.0 GB a compile
# against clang's 1.5), and a run of their tests, a process per suite, takes 195 CPU-s, 2:03
# (-j4 on two cores).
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

# ThreadSanitizer's options, after the suppression file: for the lane's tests and for
# `scripts/tsan run` alike (it reads this line).
set(KRVN_TSAN_FLAGS "history_size=4:second_deadlock_stack=1")

# The lane's programs are built later, by a test, and hold the same tests as the dev build's,
# whose lists (build/dev/tests/<program>.list, written after linking) the lane reads.
