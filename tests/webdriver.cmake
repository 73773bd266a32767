# End-to-end tests of the desktop window through WebKitWebDriver, run under
# scripts/with-test-session.sh (a display is needed).
if(MORVEX_BUILD_DESKTOP)
  file(GLOB MORVEX_WEBDRIVER_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/webdriver/test_*.py)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(test ${MORVEX_WEBDRIVER_TESTS})
    get_filename_component(name ${test} NAME_WE)
    add_test(NAME webdriver.${name}
      COMMAND ${Python3_EXECUTABLE} -m unittest -v ${name}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/webdriver)
    set_tests_properties(webdriver.${name} PROPERTIES
      LABELS webdriver TIMEOUT 300
      ENVIRONMENT "MORVEX_EXECUTABLE=$<TARGET_FILE:morvex-desktop>;MORVEX_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endif()
