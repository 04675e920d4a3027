// plugin.json as a package or a plugin folder brings it: decoding, validation and the readers of
// the manifest's fields.
#include <fstream>

#include "fuzz_support.h"
#include "plugins/manifest.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ScratchDir() + "/plugin.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    plugins::Manifest m = plugins::readManifest(path);
    if (!plugins::SafeID(m.ID)) fuzz::Fail("manifest accepted with an unsafe id");
    (void)m.HasCapability("provision");
    (void)m.HasCapability("");
    try {
      (void)m.EntryForCurrentPlatform();
    } catch (const plugins::Error&) {
    }
    (void)plugins::PluginIDFromProvider(m.Provider);
  } catch (const plugins::Error&) {
  }
  return 0;
}
