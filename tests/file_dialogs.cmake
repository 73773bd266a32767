# The real file dialogs are driven by keystrokes, which need the keyboard
# focus: they run on a display of their own, never beside other windows.
if(TARGET morvex_desktop_tests)
  add_test(NAME desktop_file_dialogs_xdotool
    COMMAND xvfb-run -a -s "-screen 0 1280x800x24"
            $<TARGET_FILE:morvex_desktop_tests> --gtest_filter=GtkDialogs.*)
  set_tests_properties(desktop_file_dialogs_xdotool PROPERTIES
    LABELS desktop ENVIRONMENT "MORVEX_OWN_DISPLAY=1" TIMEOUT 300)
endif()
