# Libraries beyond SQLite and JSON. Each block appends to
# MORVEX_CORE_EXTRA_LIBS (headless) or MORVEX_DESKTOP_EXTRA_LIBS (GUI);
# Poppler, libzip and libcurl belong to the modules loaded on first use
# (see CMakeLists.txt).
set(MORVEX_CORE_EXTRA_LIBS "")
set(MORVEX_DESKTOP_EXTRA_LIBS "")

pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
list(APPEND MORVEX_CORE_EXTRA_LIBS
  PkgConfig::UTF8PROC PkgConfig::OPENSSL PkgConfig::LIBSECRET PkgConfig::UUID)

if(MORVEX_BUILD_DESKTOP)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4)
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
  list(APPEND MORVEX_DESKTOP_EXTRA_LIBS
    PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::DBUSMENU PkgConfig::BROTLI)
endif()

# GIO: the desktop's URL and application launchers (headless; no GTK).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
list(APPEND MORVEX_CORE_EXTRA_LIBS PkgConfig::GIO)

# ONNX Runtime for the sentence-embedding runner, placed under .deps/onnxruntime
# by scripts/setup.d/30-onnxruntime.sh. The library has no unversioned link
# name upstream and sits outside the system paths, hence the imported target
# (CMake writes the rpath of the build tree for it).
set(MORVEX_ONNXRUNTIME_ROOT "${PROJECT_SOURCE_DIR}/.deps/onnxruntime" CACHE PATH "ONNX Runtime (include/, lib/)")
find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h PATHS "${MORVEX_ONNXRUNTIME_ROOT}/include" NO_DEFAULT_PATH)
find_library(ONNXRUNTIME_LIBRARY NAMES libonnxruntime.so.1 onnxruntime PATHS "${MORVEX_ONNXRUNTIME_ROOT}/lib" NO_DEFAULT_PATH)
if(NOT ONNXRUNTIME_INCLUDE_DIR OR NOT ONNXRUNTIME_LIBRARY)
  message(FATAL_ERROR "ONNX Runtime not found under ${MORVEX_ONNXRUNTIME_ROOT}: run scripts/setup.sh")
endif()
add_library(morvex_onnxruntime SHARED IMPORTED)
set_target_properties(morvex_onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ONNXRUNTIME_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}")
list(APPEND MORVEX_CORE_EXTRA_LIBS morvex_onnxruntime)
