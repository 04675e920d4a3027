// Uploaded plugin packages (zip archives): the archive and entry checks of the installer, the
// unpacking into temporary space and the search for the manifest. Nothing is installed.
#include <filesystem>
#include <sstream>

#include "fuzz_support.h"
#include "plugins/installer.h"

using namespace orv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TMPDIR", fuzz::ScratchDir().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small unpack bounds keep a zip bomb from costing a fuzz run its memory or disk.
  static const plugins::Installer installer(fuzz::ScratchDir() + "/root", plugins::UnpackLimits{1 << 20, 64});
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    plugins::Manifest m = installer.Preview(in, "package.vxpk");
    if (!plugins::SafeID(m.ID)) fuzz::Fail("package accepted with an unsafe id");
  } catch (const plugins::Error&) {
  }
  // Temporary space is given back on every return.
  for (const auto& e : std::filesystem::directory_iterator(fuzz::ScratchDir())) {
    if (e.path().filename() != "root") fuzz::Fail("temporary space left behind");
  }
  return 0;
}
