# Configures one build folder with the tests switched on, off and on again: the launcher must
# trust the folder's own test key exactly while tests are on, and the product key otherwise.
# Arguments: KRVN_SOURCE_DIR (the repository) and WORK (a scratch folder).
cmake_policy(VERSION 3.25)
set(project ${CMAKE_CURRENT_LIST_DIR})
file(REMOVE_RECURSE ${WORK})

function(configure_key folder tests out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${project} -B ${folder} -DKRVN_SOURCE_DIR=${KRVN_SOURCE_DIR}
            -DKRVN_TESTS=${tests}
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configure with KRVN_TESTS=${tests} failed: ${errors}")
  endif()
  file(READ ${folder}/key.txt key)
  set(${out} "${key}" PARENT_SCOPE)
endfunction()

# A folder never configured with tests shows the product key.
configure_key(${WORK}/product OFF product_key)

set(folder ${WORK}/switched)
configure_key(${folder} ON first_on)
execute_process(COMMAND base64 -w0 ${folder}/test-keys/update.pub OUTPUT_VARIABLE test_key)
if(NOT first_on STREQUAL test_key)
  message(FATAL_ERROR "tests on: the key is not the folder's test key")
endif()
if(test_key STREQUAL product_key)
  message(FATAL_ERROR "the test key is the product key")
endif()

configure_key(${folder} OFF then_off)
if(NOT then_off STREQUAL product_key)
  message(FATAL_ERROR "tests turned off: the build kept the test key instead of the product key")
endif()

configure_key(${folder} ON on_again)
if(NOT on_again STREQUAL test_key)
  message(FATAL_ERROR "tests on again: the key is not the folder's test key")
endif()

# A cache left holding the folder's test key (as older builds stored it) gets the product key.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${project} -B ${folder} -DKRVN_TESTS=OFF
          -DKRVN_UPDATE_PUBLIC_KEY=${test_key}
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
file(READ ${folder}/key.txt healed)
if(NOT result EQUAL 0 OR NOT healed STREQUAL product_key)
  message(FATAL_ERROR "a cache holding the test key kept it with tests off")
endif()

# A key given by hand holds while tests are off.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${project} -B ${folder} -DKRVN_TESTS=OFF
          -DKRVN_UPDATE_PUBLIC_KEY=given
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
file(READ ${folder}/key.txt given)
if(NOT result EQUAL 0 OR NOT given STREQUAL "given")
  message(FATAL_ERROR "a key given by hand was not taken: ${given}")
endif()
