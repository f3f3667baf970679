// The configuration reader and the settings built from it: any bytes as a configuration file.
#include "base/error.h"
#include "base/settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  tovek::fuzz::EnterScratchFolder();
  tovek::fuzz::WriteFile("fuzz.conf", std::string(reinterpret_cast<const char*>(bytes), size));
  try {
    tovek::VornConfig settings;
    settings.Read("fuzz.conf");
    settings.SettingsInEffect();
  } catch (const tovek::Error&) {
  }
  return 0;
}
