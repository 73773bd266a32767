# The MCP server and the searches once more in a locale whose decimal
# separator is a comma (scripts/setup.d/20-locales.sh makes it). The test
# process takes its locale from the environment, as the window's does.
add_test(NAME core.comma_locale
  COMMAND morvex_core_tests
    "--gtest_filter=McpServerTest.*:McpProcessTest.*:SearchTest.*:WriteSearchHit.*:WriteScore.*:FilesTest.*")
set_tests_properties(core.comma_locale PROPERTIES LABELS core TIMEOUT 600
  ENVIRONMENT "LANG=de_DE.UTF-8;LC_ALL=de_DE.UTF-8;MORVEX_EXPECT_COMMA_LOCALE=1")
