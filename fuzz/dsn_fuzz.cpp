// MySQL data source names as operators write them in the environment.
#include "db/dsn.h"
#include "db/error.h"
#include "fuzz_support.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  try {
    db::DSNParts p = db::ParseDSN(text);
    if (p.net != "tcp" && p.net != "unix") fuzz::Fail("unknown network");
    if (p.net == "tcp" && p.host.empty()) fuzz::Fail("tcp address without a host");
  } catch (const db::Error& e) {
    // The message never repeats the DSN (it may hold the password): it is one of a few fixed texts.
    if (std::string_view(e.what()).size() > 100) fuzz::Fail("DSN error message carries input");
  }
  return 0;
}
