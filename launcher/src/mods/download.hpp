// One mod file fetched into its staging file, checked by size and SHA-256 while it streams.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "mods/catalog.hpp"
#include "mods/verify.hpp"

namespace krvn::http {
class HttpClient;
}  // namespace krvn::http

namespace krvn::mods {

// The target's whole name with ".krvnmod" appended.
std::filesystem::path staging_path(const std::filesystem::path& target);

// Success leaves the staging file holding exactly the promised bytes; the target is never
// touched. A body longer than the size is cut off at the chunk that crosses it. Every failure
// after the staging file was opened removes it, so no partial file is left behind.
runtime::Task<Result<void>> download_mod_file(const http::HttpClient& client,
                                              const CatalogFile& file,
                                              const std::filesystem::path& target,
                                              const std::filesystem::path& staging);

}  // namespace krvn::mods
