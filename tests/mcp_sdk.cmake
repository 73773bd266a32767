# The MCP server driven by the official MCP TypeScript SDK client
# (tests/mcp_client, node packages installed by scripts/setup.d), once as
# set up and once in a locale whose decimal separator is a comma.
# The fixture vault also serves the window's tests (tests/webdriver).
add_executable(mcp_fixture ${CMAKE_CURRENT_LIST_DIR}/mcp_client/make_fixture.cpp)
target_link_libraries(mcp_fixture PRIVATE morvex_core)
find_program(MORVEX_NODE node)
if(MORVEX_NODE)
  set(MORVEX_MCP_SDK_ENV "MORVEX_EXECUTABLE=$<TARGET_FILE:morvex-desktop>;MORVEX_MCP_FIXTURE=$<TARGET_FILE:mcp_fixture>")
  add_test(NAME mcp_sdk COMMAND ${MORVEX_NODE} --test mcp_sdk.test.mjs
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/mcp_client)
  add_test(NAME mcp_sdk.comma_locale COMMAND ${MORVEX_NODE} --test mcp_sdk.test.mjs
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/mcp_client)
  set_tests_properties(mcp_sdk PROPERTIES LABELS mcp TIMEOUT 600 ENVIRONMENT "${MORVEX_MCP_SDK_ENV}")
  set_tests_properties(mcp_sdk.comma_locale PROPERTIES LABELS mcp TIMEOUT 600
    ENVIRONMENT "${MORVEX_MCP_SDK_ENV};LANG=de_DE.UTF-8;LC_ALL=de_DE.UTF-8")
endif()
