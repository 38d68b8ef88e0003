// TLS to the voice server: the server's own certificate must have the pinned SHA-256
// fingerprint; without a pin the certificate chain and host name are checked the usual way.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"  // first: it sets the Asio options

#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include "voice/net/voice_dev.hpp"

namespace krvn::voice {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

struct TlsOptions {
  // Roots for the check without a pin; empty means the system's.
  std::string ca_file;
};

// Constant time: every byte is visited whatever the first difference.
bool pin_matches(const Pin& expected, const Pin& got);

// The handshake over a connected socket. Errors: "invalid dns name", "tls handshake eof", or
// OpenSSL's text (a pin mismatch is logged with the digest it got).
runtime::Task<std::expected<std::unique_ptr<TlsStream>, std::string>> connect_tls(
    asio::ip::tcp::socket socket, std::string host, std::optional<Pin> pin,
    TlsOptions options = {});

}  // namespace krvn::voice
