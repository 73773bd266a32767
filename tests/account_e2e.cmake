# The account and cloud flow through the real application. Its dialogs are
# answered by keystrokes, so it runs on a display of its own.
# Two xvfb-run -a started at once can pick the same display number:
# RESOURCE_LOCK keeps such tests apart.
if(MORVEX_BUILD_DESKTOP)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME webdriver.flow_account
    COMMAND xvfb-run -a -s "-screen 0 1280x800x24"
            ${Python3_EXECUTABLE} -m unittest -v flow_account
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/webdriver)
  set_tests_properties(webdriver.flow_account PROPERTIES
    LABELS webdriver TIMEOUT 400 RESOURCE_LOCK own_virtual_display
    ENVIRONMENT "MORVEX_EXECUTABLE=$<TARGET_FILE:morvex-desktop>;MORVEX_BINARY_DIR=${PROJECT_BINARY_DIR}")
endif()
