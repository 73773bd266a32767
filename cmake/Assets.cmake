# The web interface embedded in the executable. ui/ is built by its own
# package.json into the build tree (node_modules come from scripts/setup.sh);
# a ui/ without package.json is embedded as it stands. tools/embed_assets
# then compresses every file with Brotli, hashes the scripts and writes one
# C++ source with them and the files of config/.

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

add_executable(embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLIENC PkgConfig::OPENSSL)

set(MORVEX_UI_DIR ${PROJECT_SOURCE_DIR}/ui CACHE PATH "Web interface sources")
set(MORVEX_UI_OUT ${PROJECT_BINARY_DIR}/ui-dist)
set(MORVEX_GENERATED_ASSETS ${PROJECT_BINARY_DIR}/generated/embedded_assets.cpp)

file(GLOB_RECURSE MORVEX_CONFIG_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/config/*)

if(EXISTS ${MORVEX_UI_DIR}/package.json)
  find_program(NPM npm REQUIRED)
  file(GLOB_RECURSE MORVEX_UI_INPUTS CONFIGURE_DEPENDS
    ${MORVEX_UI_DIR}/src/* ${MORVEX_UI_DIR}/public/* ${MORVEX_UI_DIR}/art/*
    ${MORVEX_UI_DIR}/scripts/* ${MORVEX_UI_DIR}/index.html)
  file(GLOB MORVEX_UI_TOP CONFIGURE_DEPENDS
    ${MORVEX_UI_DIR}/*.json ${MORVEX_UI_DIR}/*.js ${MORVEX_UI_DIR}/*.mjs ${MORVEX_UI_DIR}/*.ts)
  set(ui_stamp ${PROJECT_BINARY_DIR}/ui-dist.stamp)
  add_custom_command(
    OUTPUT ${ui_stamp}
    COMMAND ${CMAKE_COMMAND} -E echo "building the web interface"
    COMMAND sh -c "test -d node_modules || { echo 'ui/node_modules is missing: run scripts/setup.sh' >&2; exit 1; }"
    COMMAND ${NPM} run --silent build -- --outDir ${MORVEX_UI_OUT} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${ui_stamp}
    WORKING_DIRECTORY ${MORVEX_UI_DIR}
    DEPENDS ${MORVEX_UI_INPUTS} ${MORVEX_UI_TOP}
    VERBATIM)
  set(assets_dir ${MORVEX_UI_OUT})
  set(assets_inputs ${ui_stamp})
elseif(IS_DIRECTORY ${MORVEX_UI_DIR})
  file(GLOB_RECURSE assets_inputs CONFIGURE_DEPENDS ${MORVEX_UI_DIR}/*)
  set(assets_dir ${MORVEX_UI_DIR})
else()
  set(assets_dir -)
  set(assets_inputs)
endif()

add_custom_command(
  OUTPUT ${MORVEX_GENERATED_ASSETS}
  COMMAND embed_assets ${assets_dir} ${PROJECT_SOURCE_DIR}/config ${MORVEX_GENERATED_ASSETS}
  DEPENDS embed_assets ${assets_inputs} ${MORVEX_CONFIG_FILES}
  VERBATIM)
target_sources(morvex_desktop_lib PRIVATE ${MORVEX_GENERATED_ASSETS})
