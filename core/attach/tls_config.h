// The TLS client configuration of a tls:// attach address (and of the event
// sinks' TLS connections): trust anchors from a PEM file or the system's
// public roots, TLS 1.2 and 1.3 with the library's default suites and
// groups, server verification, and an optional client certificate.
//
// Loaders read PEM files section by section in file order; every failure is
// InvalidInput and names the file. A TlsContext is immutable once built and
// shared by reference count with the sessions that use it.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/attach/net_error.h"

namespace tarvon {

struct TlsContext {
  SSL_CTX* ctx = nullptr;
  explicit TlsContext(SSL_CTX* c) : ctx(c) {}
  ~TlsContext() { SSL_CTX_free(ctx); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
};

struct AttachTlsOptions {
  std::optional<std::string> tls_ca;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  // At least one of the three is present.
  bool set() const { return tls_ca || tls_cert || tls_key; }
};

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct EvpKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpKeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;

// Every CERTIFICATE section of the file, in order.
NetResult<std::vector<X509Ptr>> load_pem_certificates(const std::string& path);
// The first RSA (PKCS#1), PKCS#8 or EC (SEC1) private key of the file.
NetResult<EvpKeyPtr> load_pem_private_key(const std::string& path);

NetResult<std::shared_ptr<TlsContext>> build_attach_tls_config(const AttachTlsOptions& options);

// The event sinks' configuration: trust anchors of `ca_file` (or the public
// roots), no client certificate; failures as texts ("ca_file '{}': ...").
std::expected<std::shared_ptr<TlsContext>, std::string> load_ca_certificates(const std::optional<std::string>& ca_file);

// The OpenSSL error queue's oldest entry as text (the queue is cleared).
std::string take_tls_error_text();

}  // namespace tarvon
