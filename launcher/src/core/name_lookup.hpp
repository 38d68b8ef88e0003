// Name lookups that the caller can give up on. The system's lookup cannot be interrupted (Asio's
// resolver runs getaddrinfo on a thread of its own and has no cancellation), so a server whose
// name never resolves would hold its caller past every time limit and past a cancel: here each
// lookup runs on a thread of its own, and an answer that comes after nobody waits is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/runtime.hpp"  // first: it sets the Asio options

#include <asio/ip/tcp.hpp>

namespace krvn::net {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;
using LookupAnswer = std::expected<Endpoints, std::string>;
// Blocks until it has the addresses of `host` or an error text.
using NameLookup = std::function<LookupAnswer(const std::string& host, std::uint16_t port)>;

// The system's lookup (getaddrinfo); the error text is the system's.
LookupAnswer system_name_lookup(const std::string& host, std::uint16_t port);

// Runs `lookup` (empty: the system's) on a thread of its own. Safe to cancel, also as a branch
// of `a || b`: the caller goes on at once and the late answer is dropped.
runtime::Task<LookupAnswer> look_up(NameLookup lookup, std::string host, std::uint16_t port);

}  // namespace krvn::net
