// The content base's manifest, read by the strict record reader, then planned: selection and
// path checks must hold for any manifest that reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/manifest.hpp"
#include "common/record.hpp"
#include "updater/plan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = krvn::common::parse<krvn::api::Manifest>(std::string(text));
  if (!manifest) return 0;
  krvn::api::resolve_manifest(*manifest, "http://127.0.0.1");
  for (const char* language : {"", "ru", "en"}) {
    auto selection = krvn::updater::select_overlays(*manifest, language, {"dxvk"});
    if (selection.effective.files.size() < manifest->files.size()) std::abort();
    for (const auto& file : selection.effective.files) {
      auto joined = krvn::updater::safe_join("/install", file.path);
      if (joined && joined->string().rfind("/install/", 0) != 0) std::abort();
      if (joined && joined->string().find("/../") != std::string::npos) std::abort();
    }
  }
  return 0;
}
