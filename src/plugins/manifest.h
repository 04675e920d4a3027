#pragma once
// The plugin manifest (plugin.json) and the small text helpers built around it.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/errors.h"

namespace orv::plugins {

// JSON values handed to and from plugins keep their member order.
using Json = nlohmann::ordered_json;

// How a plugin is run: "jsonrpc-stdio" (the default) or "process", both run the same way.
using Runtime = std::string;

inline constexpr std::string_view kManifestFile = "plugin.json";
inline constexpr std::string_view kStateFile = "plugin.state.json";
inline constexpr std::string_view kConfigFile = "plugin.config.json";
inline constexpr std::string_view kDefaultRuntime = "jsonrpc-stdio";

// One plugin as read from its plugin.json. Values that the host only carries (config_schema,
// manage_actions, ...) stay JSON; they are null when the file leaves them out.
struct Manifest {
  int64_t SchemaVersion = 0;
  std::string ID;
  std::string Type;
  std::string Name;
  std::string Version;
  std::string Runtime;
  std::string Endpoint;
  std::map<std::string, std::string> Entry;  // platform key -> executable path
  std::string Provider;
  std::vector<std::string> Capabilities;
  std::string Description;
  Json ConfigSchema;         // object or null
  Json ManageActions;        // list of objects or null
  Json TestLinks;            // list of objects or null
  Json ProductPage;          // object or null
  Json ManagePage;           // object or null
  Json UpstreamParamFields;  // list of objects or null
  Json Requirements;         // object or null
  Json Permissions;          // list of text or null
  std::string Docs;
  Json Author;  // object or null
  // Set when read, from plugin.state.json; never taken from plugin.json.
  bool Enabled = false;
  std::string Status;
  // Absolute directory holding the plugin.json; never part of the JSON.
  std::string Dir;

  // The asked capability, trimmed, equals one trimmed capability ignoring case, or else the
  // trimmed type; an empty capability matches every manifest.
  bool HasCapability(std::string_view capability) const;

  // The executable for this platform: entry[CurrentPlatformKey()], entry[<os>], entry["default"],
  // then endpoint; the first non-blank, trimmed. Throws InvalidManifest "entry for <platform>".
  std::string EntryForCurrentPlatform() const;

  // id, name, version, runtime rules in that order; throws InvalidManifest "id" / "name" / ...
  // The version must be a SafeVersion, since it names the installation folder.
  void Validate() const;
};

// Non-empty and only ASCII letters, digits, '.', '_' and '-' (not trimmed), and not made of
// dots alone: "." and ".." would name the plugin root or its parent as a folder.
bool SafeID(std::string_view text);

// An ASCII letter or digit, then at most 63 letters, digits, '.', '_', '+' or '-' (not trimmed).
bool SafeVersion(std::string_view text);

// Orders version labels part by part between the dots: the leading digits of a part compare as
// numbers (1.10.0 above 1.9.0, 01 equal to 1), the rest of the part as bytes; a label that runs out
// of parts first is the lower. Labels equal this way fall back to byte order, so the order is total.
// Returns <0, 0 or >0.
int compareVersions(std::string_view a, std::string_view b);

// "plugin:<id>", "vxpk:<id>", "process:<id>" or "stdio:<id>" -> the id when safe; else empty.
std::string PluginIDFromProvider(std::string_view value);

// The operating system and processor of this build, e.g. "linux-amd64", and the system alone.
std::string_view CurrentPlatformKey();
std::string_view CurrentOSKey();

// Reads one plugin.json with the defaults, the state file of its directory and validation.
// Throws the read error (Kind::Other) or InvalidManifest "<path>: <decoder message>" /
// "<rule>: <path>".
Manifest readManifest(const std::string& path);

}  // namespace orv::plugins
