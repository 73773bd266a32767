# The real file dialogs are driven by keystrokes, which need the keyboard
# focus: they run on a display of their own, never beside other windows.
# GDK_GL=disable: GTK's GLX probe loads Mesa, whose driconf matching calls
# regcomp/regexec; libonig exports both, and under AddressSanitizer the
# regexec interceptor then reaches glibc's with onig's compiled pattern
# and hangs. The dialogs need no GL.
# Two xvfb-run -a started at once can pick the same display number:
# RESOURCE_LOCK keeps such tests apart.
# A path typed into GTK's location bar starts a completion listing that
# leaks its strings when the dialog closes first. GLib's frames carry no
# frame pointers, so with the fast unwinder those leaks look like any
# g_malloc of ours, and the full unwinder deadlocks against GTK's module
# loading: the typed dialogs run without the leak check, the cancelled
# ones with it.
if(TARGET morvex_desktop_tests)
  foreach(case IN ITEMS Answered Cancelled)
    if(case STREQUAL "Answered")
      set(filter GtkDialogs.FolderAndFilesAreAnsweredThroughTheRealDialogs)
      set(leaks "ASAN_OPTIONS=detect_leaks=0")
    else()
      set(filter GtkDialogs.CancellingAnswersNothing)
      set(leaks "")
    endif()
    add_test(NAME desktop_file_dialogs_xdotool_${case}
      COMMAND xvfb-run -a -s "-screen 0 1280x800x24"
              $<TARGET_FILE:morvex_desktop_tests> --gtest_filter=${filter})
    set_tests_properties(desktop_file_dialogs_xdotool_${case} PROPERTIES
      LABELS desktop ENVIRONMENT "MORVEX_OWN_DISPLAY=1;GDK_GL=disable;${leaks}" TIMEOUT 300
      RESOURCE_LOCK own_virtual_display)
  endforeach()
endif()
