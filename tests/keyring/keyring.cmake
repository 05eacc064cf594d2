# The password book against a real Secret Service (label `keyring`): one
# GoogleTest program, run whole in each state of the desktop's keyring by
# with_keyring.sh (a private session bus each time, removed after).
if(VL_GUI)
  set(VL_KEYRING_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/keyring)
  add_executable(test_keyring ${VL_KEYRING_TESTS}/keyring_test.cpp)
  target_link_libraries(test_keyring PRIVATE vl_keyring vl_test_support nlohmann_json::nlohmann_json GTest::gtest
                        GTest::gtest_main)
  vl_test_definitions(test_keyring)
  # name, with_keyring.sh's mode, the suites that run there
  foreach(run IN ITEMS "unlocked,keyring,KeyringStore.*:KeyringTry.*:SavedRefs.*"
                       "locked,keyring,KeyringLocked.*"
                       "no_service,noservice,KeyringAbsent.*"
                       "no_bus,nobus,KeyringAbsent.*")
    string(REPLACE "," ";" run "${run}")
    list(GET run 0 name)
    list(GET run 1 mode)
    list(GET run 2 filter)
    add_test(NAME keyring_${name}
      COMMAND bash ${VL_KEYRING_TESTS}/with_keyring.sh ${mode} $<TARGET_FILE:test_keyring> --gtest_filter=${filter})
    set_tests_properties(keyring_${name} PROPERTIES LABELS keyring TIMEOUT 120)
  endforeach()
endif()
