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
