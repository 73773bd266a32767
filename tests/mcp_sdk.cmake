# The MCP server driven by the official MCP TypeScript SDK client
# (tests/mcp_client, node packages installed by scripts/setup.d).
find_program(MORVEX_NODE node)
if(MORVEX_NODE)
  add_executable(mcp_fixture ${CMAKE_CURRENT_LIST_DIR}/mcp_client/make_fixture.cpp)
  target_link_libraries(mcp_fixture PRIVATE morvex_core)
  add_test(NAME mcp_sdk COMMAND ${MORVEX_NODE} --test mcp_sdk.test.mjs
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/mcp_client)
  set_tests_properties(mcp_sdk PROPERTIES LABELS mcp TIMEOUT 600
    ENVIRONMENT "MORVEX_EXECUTABLE=$<TARGET_FILE:morvex-desktop>;MORVEX_MCP_FIXTURE=$<TARGET_FILE:mcp_fixture>")
endif()
