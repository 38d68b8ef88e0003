/*
 * Turns a connected socket into a verified TLS stream for the voice connection. The host is first
 * sorted into IP address or DNS name, which decides on the name check and on server name
 * indication. A context is then set up with one of two verify callbacks: with a pin, the server
 * certificate's SHA-256 digest decides; without one, the chain and host name do. The handshake
 * runs that callback, and its failure comes back as text.
 */
#include "voice/net/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "logging/logging.hpp"

namespace krvn::voice {
namespace {

constexpr std::string_view kTlsTarget = "krvn_launcher_lib::voice::tls";

bool is_ip_address(const std::string& host) {
  asio::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// A DNS name as the TLS layer takes one: dot-separated labels of letters, digits and hyphens.
bool is_dns_name(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      // An empty label is refused except after a final dot: "a.b." passes, while ".a", "a..b" and
      // a lone "." do not. The loop runs one step past the end so that the last label is checked
      // too.
      if (label == 0 && !(i == host.size() && i > 0 && host[i - 1] == '.')) return false;
      if (label > 63) return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return true;
}

std::string hex(const Pin& digest) {
  std::string out;
  for (auto b : digest) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

bool pin_matches(const Pin& expected, const Pin& got) {
  std::uint8_t acc = 0;
  // XOR gives zero for equal bytes only, and OR keeps any difference: 0x0f against 0x0e leaves 1
  // in acc.
  for (std::size_t i = 0; i < expected.size(); ++i) acc |= expected[i] ^ got[i];
  return acc == 0;
}

runtime::Task<std::expected<std::unique_ptr<TlsStream>, std::string>> connect_tls(
    asio::ip::tcp::socket socket, std::string host, std::optional<Pin> pin, TlsOptions options) {
  using Result = std::expected<std::unique_ptr<TlsStream>, std::string>;
  // Addresses skip the name check, which would refuse the colons of IPv6.
  const bool ip = is_ip_address(host);
  if (!ip && !is_dns_name(host)) co_return Result(std::unexpect, "invalid dns name");

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::error_code ec;
  if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1) {
    co_return Result(std::unexpect, "cannot set the TLS versions");
  }
  ctx.set_verify_mode(asio::ssl::verify_peer, ec);
  if (pin) {
    const Pin want = *pin;
    ctx.set_verify_callback(
        [want](bool, asio::ssl::verify_context& vctx) {
          // OpenSSL can call this for each certificate of the chain; depth 0 is the server's own,
          // and those above it are passed over.
          X509_STORE_CTX* store = vctx.native_handle();
          // The pin alone decides: chain, dates and names play no part.
          if (X509_STORE_CTX_get_error_depth(store) > 0) return true;
          X509* cert = X509_STORE_CTX_get_current_cert(store);
          Pin got{};
          unsigned int len = 0;
          if (cert == nullptr || X509_digest(cert, EVP_sha256(), got.data(), &len) != 1 ||
              len != got.size()) {
            X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
            return false;
          }
          if (pin_matches(want, got)) {
            // Clears an error OpenSSL recorded earlier, such as an unknown issuer, which would
            // otherwise remain the verify result.
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return true;
          }
          KRVN_EVENT(logging::Level::Warn, kTlsTarget,
                     (std::vector<logging::LogField>{{"got", hex(got)}}),
                     "voice: server certificate does not match the pin");
          X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
          return false;
        },
        ec);
  } else {
    if (options.ca_file.empty()) {
      ctx.set_default_verify_paths(ec);
    } else {
      ctx.load_verify_file(options.ca_file, ec);
    }
    if (ec) co_return Result(std::unexpect, ec.message());
    // This callback refuses whatever the chain check has refused, then compares the server's own
    // certificate with the host.
    ctx.set_verify_callback(asio::ssl::host_name_verification(host), ec);
  }

  // The stream outlives ctx, which ends with this coroutine; the SSL object holds its own
  // reference to the OpenSSL context. It also owns the socket from here, so a failed handshake
  // closes it.
  auto stream = std::make_unique<TlsStream>(std::move(socket), ctx);
  // Server name indication only for a DNS name.
  if (!ip) SSL_set_tlsext_host_name(stream->native_handle(), host.c_str());
  auto got1_ = co_await stream->async_handshake(asio::ssl::stream_base::client,
                                               asio::experimental::as_tuple(asio::use_awaitable));
  auto& hs = std::get<0>(got1_);
  if (hs) {
    // A peer that hangs up in mid-handshake can show up as either error; both give the same text.
    if (hs == asio::error::eof || hs == asio::ssl::error::stream_truncated) {
      co_return Result(std::unexpect, "tls handshake eof");
    }
    co_return Result(std::unexpect, hs.message());
  }
  co_return Result(std::move(stream));
}

}  // namespace krvn::voice
