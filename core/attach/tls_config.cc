/*
 * Builds client TLS contexts from PEM files. read_pem_sections() splits a file into labelled DER
 * blocks, the loaders pick the labels they know, and base_client_context() makes the SSL_CTX that
 * both public builders then fill with trust anchors. A file of trust anchors is read and decoded
 * before the context is made. Error texts come from OpenSSL's per-thread queue, which
 * take_tls_error_text() reads and empties, so it has to be called right after the failing call.
 * Only build_attach_tls_config() adds a client certificate.
 */
#include "core/attach/tls_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tarvon {

std::string take_tls_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  const char* reason = ERR_reason_error_string(e);
  if (reason != nullptr) return reason;
  char buf[256] = {0};
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

struct PemSection {
  std::string label;
  std::string der;
};

// The file's PEM sections in order; the error is the text after "{path}: ".
std::expected<std::vector<PemSection>, std::string> read_pem_sections(const std::string& path) {
  // The file system takes the name up to a NUL: it would open another file.
  if (path.find('\0') != std::string::npos) return std::unexpected("file name contained an unexpected NUL byte");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(NetError::os(errno).text);
  std::ostringstream body;
  body << in.rdbuf();
  if (in.bad()) return std::unexpected(NetError::os(errno).text);
  const std::string text = body.str();
  // The BIO reads text in place without a copy, so text has to outlive it; being declared later,
  // bio is destroyed first.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::vector<PemSection> out;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // Reaching the end shows up as a no-start-line error, so that is the normal way out, also
      // for an empty file, which gives an empty list. Any other error fails the whole file, even
      // after good sections.
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // no further section
        return out;
      }
      return std::unexpected("malformed PEM section: " + take_tls_error_text());
    }
    // DER may hold zero bytes, so the length comes from len. The strings are copies, which is why
    // the library's buffers can be freed at once.
    out.push_back(PemSection{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

std::expected<X509Ptr, std::string> decode_certificate(const PemSection& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(s.der.size())));
  if (!cert) return std::unexpected("malformed certificate: " + take_tls_error_text());
  return cert;
}

NetResult<void> add_anchors(X509_STORE* store, const std::vector<X509Ptr>& certs, const std::string& path) {
  for (const X509Ptr& c : certs) {
    // The store takes a reference of its own, so the caller may free its certificates afterwards.
    if (X509_STORE_add_cert(store, c.get()) != 1) {
      return net_fail(NetError::invalid_input(path + ": " + take_tls_error_text()));
    }
  }
  return {};
}

// TLS 1.2 and 1.3 with the library's defaults and server verification.
std::expected<std::shared_ptr<TlsContext>, std::string> base_client_context() {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return std::unexpected(take_tls_error_text());
  auto ctx = std::make_shared<TlsContext>(raw);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1) {
    return std::unexpected(take_tls_error_text());
  }
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace

NetResult<std::vector<X509Ptr>> load_pem_certificates(const std::string& path) {
  auto sections = read_pem_sections(path);
  if (!sections) return net_fail(NetError::invalid_input(path + ": " + sections.error()));
  std::vector<X509Ptr> out;
  for (const PemSection& s : *sections) {
    // Other sections are passed over, so a file that keeps a key beside its certificates loads
    // too.
    if (s.label != "CERTIFICATE") continue;
    auto cert = decode_certificate(s);
    if (!cert) return net_fail(NetError::invalid_input(path + ": " + cert.error()));
    out.push_back(std::move(*cert));
  }
  // A returned list has at least one entry; build_attach_tls_config() relies on that when it takes
  // element 0.
  if (out.empty()) return net_fail(NetError::invalid_input(path + " holds no PEM certificates"));
  return out;
}

NetResult<EvpKeyPtr> load_pem_private_key(const std::string& path) {
  auto sections = read_pem_sections(path);
  if (!sections) return net_fail(NetError::invalid_input(path + ": " + sections.error()));
  for (const PemSection& s : *sections) {
    int type = EVP_PKEY_NONE;
    // The label picks the parser. The RSA and EC forms need their type named, while PRIVATE KEY
    // carries its algorithm inside and leaves type at EVP_PKEY_NONE. Other labels are skipped, so
    // an EC PARAMETERS section ahead of the key does no harm, and a file with just an ENCRYPTED
    // PRIVATE KEY ends in "no private key found".
    if (s.label == "RSA PRIVATE KEY") {
      type = EVP_PKEY_RSA;
    } else if (s.label == "EC PRIVATE KEY") {
      type = EVP_PKEY_EC;
    } else if (s.label != "PRIVATE KEY") {
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s.der.data());
    EVP_PKEY* key = type == EVP_PKEY_NONE ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(s.der.size()))
                                          : d2i_PrivateKey(type, nullptr, &p, static_cast<long>(s.der.size()));
    if (key == nullptr) {
      return net_fail(NetError::invalid_input(path + ": malformed private key: " + take_tls_error_text()));
    }
    return EvpKeyPtr(key);
  }
  return net_fail(NetError::invalid_input(path + ": no private key found"));
}

NetResult<std::shared_ptr<TlsContext>> build_attach_tls_config(const AttachTlsOptions& options) {
  std::vector<X509Ptr> anchors;
  if (options.tls_ca) {
    auto certs = load_pem_certificates(*options.tls_ca);
    if (!certs) return net_fail(certs.error());
    anchors = std::move(*certs);
  }
  auto ctx = base_client_context();
  if (!ctx) return net_fail(NetError::invalid_data(ctx.error()));
  SSL_CTX* raw = (*ctx)->ctx;
  if (options.tls_ca) {
    // The new store replaces the context's own, so with a CA file the system's roots are not
    // consulted.
    X509_STORE* store = X509_STORE_new();
    SSL_CTX_set_cert_store(raw, store);  // the context owns it now
    if (auto st = add_anchors(store, anchors, *options.tls_ca); !st) return net_fail(st.error());
  } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
    return net_fail(NetError::invalid_data(take_tls_error_text()));
  }
  // True when exactly one of the two is given. Past this check a present tls_cert means that
  // tls_key can be dereferenced too.
  if (options.tls_cert.has_value() != options.tls_key.has_value()) {
    return net_fail(NetError::invalid_input("a client certificate and its key are set together or not at all"));
  }
  if (options.tls_cert) {
    auto chain = load_pem_certificates(*options.tls_cert);
    if (!chain) return net_fail(chain.error());
    auto key = load_pem_private_key(*options.tls_key);
    if (!key) return net_fail(key.error());
    ERR_clear_error();
    // The first certificate is the client's own and has to be set before the rest, since
    // SSL_CTX_add1_chain_cert() adds to the current certificate. In a file of three, entries 1 and
    // 2 become the chain. The context takes its own references, so the local owners may go. ok
    // stops the sequence at the first failure, whose error is then the one reported.
    bool ok = SSL_CTX_use_certificate(raw, (*chain)[0].get()) == 1;
    for (size_t i = 1; ok && i < chain->size(); ++i) ok = SSL_CTX_add1_chain_cert(raw, (*chain)[i].get()) == 1;
    ok = ok && SSL_CTX_use_PrivateKey(raw, key->get()) == 1 && SSL_CTX_check_private_key(raw) == 1;
    if (!ok) {
      return net_fail(NetError::invalid_input("the client certificate " + *options.tls_cert + " and key " +
                                              *options.tls_key + " do not form a pair: " + take_tls_error_text()));
    }
  }
  return *ctx;
}

std::expected<std::shared_ptr<TlsContext>, std::string> load_ca_certificates(
    const std::optional<std::string>& ca_file) {
  std::vector<X509Ptr> anchors;
  if (ca_file) {
    // Reads the sections itself rather than through load_pem_certificates(), whose error texts
    // already start with the path.
    auto sections = read_pem_sections(*ca_file);
    if (!sections) return std::unexpected("ca_file '" + *ca_file + "': " + sections.error());
    for (const PemSection& s : *sections) {
      if (s.label != "CERTIFICATE") continue;
      auto cert = decode_certificate(s);
      if (!cert) return std::unexpected("ca_file '" + *ca_file + "': " + cert.error());
      anchors.push_back(std::move(*cert));
    }
    if (anchors.empty()) return std::unexpected("ca_file '" + *ca_file + "' holds no certificates");
  }
  auto ctx = base_client_context();
  if (!ctx) return std::unexpected("TLS could not be configured: " + ctx.error());
  SSL_CTX* raw = (*ctx)->ctx;
  if (ca_file) {
    X509_STORE* store = X509_STORE_new();
    SSL_CTX_set_cert_store(raw, store);
    for (const X509Ptr& c : anchors) {
      if (X509_STORE_add_cert(store, c.get()) != 1) {
        return std::unexpected("ca_file '" + *ca_file + "': " + take_tls_error_text());
      }
    }
  } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
    return std::unexpected("TLS could not be configured: " + take_tls_error_text());
  }
  return *ctx;
}

}  // namespace tarvon
