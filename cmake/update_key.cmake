# The key launcher packages are verified with, built into the launcher (KRVN_UPDATE_PUBLIC_KEY).
# The cache holds the key of a build without tests; a test build trusts a key of its own folder
# for that configure only, so turning the tests off brings the product key back.
set(krvn_product_update_key "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkVFNjU3MDBCQTU0NTM0NgpSV1JHVTFTNkFGZm1idE81dTFyTTM4MThPbUlJaHcvM0RLWFcvcHdlK1luNGV5K2RGQ3ZESHpLcAo=")
set(KRVN_UPDATE_PUBLIC_KEY "${krvn_product_update_key}" CACHE STRING "Base64 of the minisign public-key file that signs launcher packages")

set(KRVN_TEST_KEY_DIR ${CMAKE_BINARY_DIR}/test-keys)
if(KRVN_TESTS)
  # Tests sign packages with this key's secret: it must never be the product's.
  if(NOT EXISTS ${KRVN_TEST_KEY_DIR}/update.pub)
    file(MAKE_DIRECTORY ${KRVN_TEST_KEY_DIR})
    execute_process(
      COMMAND minisign -G -W -f -p ${KRVN_TEST_KEY_DIR}/update.pub -s ${KRVN_TEST_KEY_DIR}/update.key
      RESULT_VARIABLE keygen_result OUTPUT_QUIET ERROR_QUIET)
    if(NOT keygen_result EQUAL 0)
      message(FATAL_ERROR "minisign could not make the test update key")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 ${KRVN_TEST_KEY_DIR}/update.pub OUTPUT_VARIABLE test_pub_b64)
  set(KRVN_UPDATE_PUBLIC_KEY "${test_pub_b64}")
elseif(EXISTS ${KRVN_TEST_KEY_DIR}/update.pub)
  # Earlier builds stored the test key in the cache: a folder once configured with tests
  # would otherwise go on trusting it.
  execute_process(COMMAND base64 -w0 ${KRVN_TEST_KEY_DIR}/update.pub OUTPUT_VARIABLE test_pub_b64)
  if("$CACHE{KRVN_UPDATE_PUBLIC_KEY}" STREQUAL "${test_pub_b64}")
    set(KRVN_UPDATE_PUBLIC_KEY "${krvn_product_update_key}" CACHE STRING
        "Base64 of the minisign public-key file that signs launcher packages" FORCE)
  endif()
endif()
