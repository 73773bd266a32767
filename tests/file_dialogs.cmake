# The real file dialogs are driven by keystrokes, which need the keyboard
# focus: they run on a display of their own, never beside other windows.
# GDK_GL=disable: GTK's GLX probe loads Mesa, whose driconf matching calls
# regcomp/regexec; libonig exports both, and under AddressSanitizer the
# regexec interceptor then reaches glibc's with onig's compiled pattern
# and hangs. The dialogs need no GL.
# Two xvfb-run -a started at once can pick the same display number:
# RESOURCE_LOCK keeps such tests apart.
if(TARGET morvex_desktop_tests)
  add_test(NAME desktop_file_dialogs_xdotool
    COMMAND xvfb-run -a -s "-screen 0 1280x800x24"
            $<TARGET_FILE:morvex_desktop_tests> --gtest_filter=GtkDialogs.*)
  set_tests_properties(desktop_file_dialogs_xdotool PROPERTIES
    LABELS desktop ENVIRONMENT "MORVEX_OWN_DISPLAY=1;GDK_GL=disable" TIMEOUT 300
    RESOURCE_LOCK own_virtual_display)
endif()
