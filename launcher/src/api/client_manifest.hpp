// The client manifest request: the content base's "/client/manifest.json", or the generated
// manifest of the mock content base, built once per version and kept for the process.
#pragma once

#include <cstddef>
#include <string>

#include "api/client.hpp"
#include "api/manifest.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace krvn::api {

// The most a manifest answer may hold: room for some 400,000 files.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024 * 1024;

// MOCK_CLIENT_VERSION when set, valid UTF-8 and not empty (untrimmed), else "0.9.22". Read anew
// at every call.
std::string mock_client_version();

// The manifest with every file URL absolute and a zero total filled in; the mock manifest when
// `mock_cdn` is on (no request is sent then).
runtime::Task<Result<Manifest>> api_manifest(const ApiClient& client);

}  // namespace krvn::api
