// Builds the generated context from the configuration in config/ (linked
// in at build time) and the embedded web assets.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/context.h"

namespace morvex {

// The embedded assets and their script hashes, as linked in.
AssetMap embedded_asset_map();
ScriptHashes embedded_script_hashes();

// Throws std::runtime_error when the built-in data cannot be parsed; the
// start-up then ends the process with exit code 101.
GeneratedContext generate_context(AssetMap assets, ScriptHashes hashes);

// The same from given configuration files (path relative to config/ ->
// contents), for tests.
GeneratedContext generate_context_from(const std::map<std::string, std::string_view>& config,
                                       AssetMap assets, ScriptHashes hashes);

// "0.1.3" -> {0, 1, 3}; throws on anything else.
SemVer parse_semver(std::string_view text);

}  // namespace morvex
