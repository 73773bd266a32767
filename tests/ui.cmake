# Web UI: unit tests (Vitest) and the page in Debian's Chromium (preview mode
# and a stand-in page object). Both run npm scripts in ui/.
find_program(MORVEX_NPM npm)
if(MORVEX_NPM)
  set(MORVEX_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
  add_test(NAME ui_unit COMMAND ${MORVEX_NPM} run --silent test:unit WORKING_DIRECTORY ${MORVEX_UI_DIR})
  set_tests_properties(ui_unit PROPERTIES LABELS ui TIMEOUT 300)

  add_test(NAME ui_build COMMAND ${MORVEX_NPM} run --silent build WORKING_DIRECTORY ${MORVEX_UI_DIR})
  set_tests_properties(ui_build PROPERTIES LABELS ui TIMEOUT 300 FIXTURES_SETUP ui_dist RESOURCE_LOCK ui_dist)

  add_test(NAME ui_preview COMMAND ${MORVEX_NPM} run --silent test:preview WORKING_DIRECTORY ${MORVEX_UI_DIR})
  set_tests_properties(ui_preview PROPERTIES LABELS ui TIMEOUT 600 FIXTURES_REQUIRED ui_dist
    ENVIRONMENT "MORVEX_UI_SHOTS=${PROJECT_BINARY_DIR}/ui-screens")
endif()

# The page in the real desktop window through WebKitWebDriver, against the
# loopback stand-in of the maker's API. Needs the session of
# scripts/with-test-session.sh (scripts/test.sh runs ctest inside one).
if(MORVEX_NPM AND MORVEX_BUILD_DESKTOP)
  find_program(MORVEX_WEBKIT_DRIVER WebKitWebDriver)
  if(MORVEX_WEBKIT_DRIVER)
    add_test(NAME ui_e2e COMMAND ${MORVEX_NPM} run --silent test:e2e WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
    set_tests_properties(ui_e2e PROPERTIES LABELS "ui;e2e" TIMEOUT 900 RUN_SERIAL TRUE
      ENVIRONMENT "MORVEX_EXECUTABLE=$<TARGET_FILE:morvex-desktop>;MORVEX_UI_SHOTS=${PROJECT_BINARY_DIR}/ui-screens")
  endif()
endif()
