// Dials to real listeners on loopback: TCP, a unix socket, and TLS servers
// whose certificates a test CA made with the openssl command signed.
#include "core/attach/dial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tarvon {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A test CA, a server certificate for localhost, 127.0.0.1 and ::1, a client
// certificate, and a key that belongs to neither.
class TestPki {
 public:
  // The script starts with set -e, so the first openssl command that fails ends it with a nonzero
  // status and ok_ stays false. Since stderr goes to /dev/null, ok() is what tells a test that the
  // files are missing. The process id in the directory name keeps test processes that run side by
  // side apart.
  TestPki() {
    dir_ = fs::temp_directory_path() / ("tarvon-pki-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    // With -nodes the keys are written without a passphrase, so neither openssl nor the loaders
    // under test have to ask for one.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    const std::string script =
        "set -e; cd '" + d + "';"
        "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=tarvon-test-ca 2>/dev/null;"
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\\n' > server.ext;"
        "openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "  -extfile server.ext 2>/dev/null;"
        "openssl req " + ec + " -keyout client.key -out client.csr -subj /CN=executor 2>/dev/null;"
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 2>/dev/null;"
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key 2>/dev/null;"
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null;"
        "openssl rsa -in rsa.key -traditional -out rsa1.key 2>/dev/null";
    // The script is passed inside double quotes, so its own quoting has to stay with single
    // quotes. A double quote in it would end the argument early.
    ok_ = std::system(("bash -c \"" + script + "\"").c_str()) == 0;
  }
  ~TestPki() { fs::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
  bool ok_ = false;
};

// The first call pays for the openssl runs; later calls in the same process share the files.
TestPki& pki() {
  static TestPki p;  // made once per test process, removed at its exit
  return p;
}

// A listening socket on `host` (an IP literal) and an ephemeral port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(const std::string& host) {
    const bool v6 = host.find(':') != std::string::npos;
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed storage leaves the port at 0, which makes bind pick a free one. The real number is
    // read back with getsockname below.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    // From here on the kernel completes TCP connects by itself, up to the backlog, so a test can
    // dial this listener without calling accept.
    EXPECT_EQ(::listen(fd, 8), 0);
    // getsockname takes len as the room available, so it is set back from the size of one address
    // family to the whole storage.
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() { ::close(fd); }
};

// Serves one TLS connection: answers "ping" with "pong". With
// `require_client_cert` a client without a certificate of the test CA is refused.
class TlsServer {
 public:
  // listener_ is already listening before the thread starts, so a client that dials right after
  // construction waits in the backlog instead of being refused.
  explicit TlsServer(const std::string& host, bool require_client_cert = false) : listener_(host) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, pki().path("server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, pki().path("server.key").c_str(), SSL_FILETYPE_PEM);
    if (require_client_cert) {
      SSL_CTX_load_verify_locations(ctx_, pki().path("ca.pem").c_str(), nullptr);
      // SSL_VERIFY_PEER alone would let a client through that sends no certificate; the second
      // flag turns that case into a failed handshake.
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    thread_ = std::thread([this] {
      const int c = ::accept(listener_.fd, nullptr, nullptr);
      if (c < 0) return;
      // Bounds the handshake and the read on a client that goes quiet, so the join in the
      // destructor cannot wait on it for good.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that rejects the server's certificate makes the accept fail. That is expected in
      // some tests, so the thread just cleans up.
      if (SSL_accept(ssl) == 1) {
        char buf[4];
        size_t n = 0;
        if (SSL_read_ex(ssl, buf, 4, &n) == 1 && std::string(buf, n) == "ping") SSL_write(ssl, "pong", 4);
        // Sends the TLS close notice, so the client reads an orderly end of the stream after
        // "pong" rather than an error.
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    });
  }
  // When no client ever connected, the thread still sits in accept; shutting down the listening
  // socket wakes it. The join must come before SSL_CTX_free, because the thread uses ctx_, and
  // listener_ closes its descriptor only after this body.
  ~TlsServer() {
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return listener_.port; }

 private:
  Listener listener_;
  SSL_CTX* ctx_;
  std::thread thread_;
};

// A text that does not parse fails the test but still yields a default address, so the helper can
// be used inside an expression.
AttachAddress address(const std::string& text) {
  auto a = parse_attach_address(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(AttachAddress{});
}

// Sends "ping" over the stream and returns what comes back.
std::string ping(AttachStream stream) {
  // Splitting consumes the stream, which is why ping takes it by value and callers move theirs in.
  auto parts = std::move(stream).split();
  if (!parts) return "split failed: " + parts.error().text;
  if (!parts->writer->write_all("ping")) return "write failed";
  std::string got;
  char buf[8];
  // A read may return part of the answer: "po" leaves two bytes in got, and the loop goes round
  // again for "ng". An error or the end of the stream stops it, and the caller then compares
  // whatever came.
  while (got.size() < 4) {
    auto n = parts->reader->read_some(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

// Sets the CA path and leaves the client certificate and key absent, which is a valid combination.
AttachTlsOptions with_ca() { return AttachTlsOptions{pki().path("ca.pem"), std::nullopt, std::nullopt}; }

TEST(DialTest, TcpToALocalListener) {
  Listener l("127.0.0.1");
  // The address has an empty host, ":port"; the label checked below shows that it is dialed as
  // 127.0.0.1.
  auto s = dial_attach_tls(address(":" + std::to_string(l.port)), milliseconds(2000), std::nullopt);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->kind(), AttachStream::Kind::Tcp);
  EXPECT_EQ(s->peer_label(), "tcp:127.0.0.1:" + std::to_string(l.port));
  EXPECT_TRUE(s->peer_is_local());

  // The brackets around an IPv6 literal have to survive into the label, or its last group could
  // not be told from the port.
  Listener l6("::1");
  auto s6 = dial_attach_tls(address("tcp://[::1]:" + std::to_string(l6.port)), milliseconds(2000), std::nullopt);
  ASSERT_TRUE(s6) << s6.error().text;
  EXPECT_EQ(s6->peer_label(), "tcp:[::1]:" + std::to_string(l6.port));
  EXPECT_TRUE(s6->peer_is_local());
}

TEST(DialTest, UnixSocketAndItsLabels) {
  // The path has to fit in sun_path with its terminating NUL, so it is kept short. A socket file
  // left under the same name would make the bind fail, hence the unlink first.
  const std::string path = (fs::temp_directory_path() / ("tarvon-dial-" + std::to_string(::getpid()) + ".sock")).string();
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zero-initialised, so the copied path is NUL-terminated without a further step.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto s = dial_attach_tls(address("unix:" + path), milliseconds(2000), std::nullopt);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->peer_label(), "unix:" + path);
  ::close(fd);
  ::unlink(path.c_str());

  // The ends of a socketpair have no path, which is the case the "unnamed" label covers. The test
  // closes just pair[1] itself.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  AttachStream unnamed = AttachStream::unix_socket(pair[0]);
  EXPECT_EQ(unnamed.peer_label(), "unix:unnamed");
  ::close(pair[1]);

  // The socket file was unlinked above, so the connect fails with ENOENT, and the error has to
  // carry that errno unchanged.
  auto missing = dial_attach_tls(address("unix:" + path), milliseconds(2000), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, NetError::Kind::Os);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(DialTest, BadHostPortAndOptionsOnPlainAddresses) {
  // The address parser lets this text through; the bad port is reported by the dial.
  auto bad = dial_attach_tls(address("host:notaport"), milliseconds(1000), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, NetError::Kind::InvalidInput);
  EXPECT_TRUE(bad.error().text.starts_with("'host:notaport' is not a valid host:port: ")) << bad.error().text;

  // The CA file does not exist, yet the errors expected below speak of the address. The mismatch
  // between options and address is therefore reported ahead of anything about the file.
  const AttachTlsOptions ca_only{"/nonexistent/ca.pem", std::nullopt, std::nullopt};
  auto tcp = dial_attach_tls(address("127.0.0.1:9"), milliseconds(1000), ca_only);
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().text,
            "TLS options are set, but 'tcp://127.0.0.1:9' is a plaintext address — dial tls://127.0.0.1:9 instead");
  auto unix = dial_attach_tls(address("unix:/run/x.sock"), milliseconds(1000), ca_only);
  ASSERT_FALSE(unix);
  EXPECT_EQ(unix.error().text, "TLS options are set, but unix:/run/x.sock is a local socket that TLS does not apply to");
}

TEST(DialTest, TlsVerifiesTheServerByIpAndByName) {
  ASSERT_TRUE(pki().ok()) << "openssl could not make the test certificates";
  // The server listens on the same IP the client dials, so the certificate's IP entries are what
  // the verification has to match.
  for (const std::string host : {"127.0.0.1", "::1"}) {
    TlsServer server(host);
    const std::string text = host == "::1" ? "tls://[::1]:" : "tls://127.0.0.1:";
    auto s = dial_attach_tls(address(text + std::to_string(server.port())), milliseconds(5000), with_ca());
    ASSERT_TRUE(s) << host << ": " << s.error().text;
    EXPECT_EQ(s->kind(), AttachStream::Kind::Tls);
    EXPECT_TRUE(s->peer_label().starts_with("tls:")) << s->peer_label();
    EXPECT_EQ(ping(std::move(*s)), "pong");
  }
  // The server listens on IPv4 alone. Where localhost also resolves to ::1, the dial has to get
  // past that address to reach it.
  TlsServer by_name("127.0.0.1");
  auto s = dial_attach_tls(address("tls://localhost:" + std::to_string(by_name.port())), milliseconds(5000), with_ca());
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(ping(std::move(*s)), "pong");
}

TEST(DialTest, TlsRefusesAWrongNameAndAnUntrustedServer) {
  ASSERT_TRUE(pki().ok());
  {
    // The certificate names 127.0.0.1, not 127.0.0.2.
    TlsServer server("127.0.0.2");
    // The CA is trusted here, so the address missing from the certificate is the one reason left
    // for the refusal.
    auto s = dial_attach_tls(address("tls://127.0.0.2:" + std::to_string(server.port())), milliseconds(5000),
                             with_ca());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, NetError::Kind::InvalidData);
    EXPECT_NE(s.error().text.find("certificate verify failed"), std::string::npos) << s.error().text;
  }
  {
    // Without tls_ca only the public roots are trusted, which never signed the test CA.
    TlsServer server("127.0.0.1");
    // The same server and certificate are accepted when with_ca() is passed, so the failure comes
    // from the missing CA.
    auto s = dial_attach_tls(address("tls://127.0.0.1:" + std::to_string(server.port())), milliseconds(5000),
                             std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text.find("certificate verify failed"), std::string::npos) << s.error().text;
  }
  // Nothing listens for this name; InvalidInput shows that the name itself is refused, not a
  // lookup or a connect.
  auto bad_name = dial_attach_tls(address("tls://bad_host!:7443"), milliseconds(1000), with_ca());
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().kind, NetError::Kind::InvalidInput);
  EXPECT_TRUE(bad_name.error().text.starts_with("'bad_host!' is not a valid TLS server name: ")) << bad_name.error().text;
}

// A scheduler that went away makes writes on its TLS connection fail. The
// process keeps whatever action it has for SIGPIPE (the default ends it), so
// the failure must come back as an error, never as that signal.
TEST(DialTest, WritingToATlsServerThatWentAwayFailsWithoutSigpipe) {
  ASSERT_TRUE(pki().ok());
  // The body runs in a child process, where each exit code names the step that failed: 2 the dial,
  // 3 the ping, 4 a read, 5 no failed write. Death by SIGPIPE is not an exit with code 0, so it
  // fails the test too. _Exit skips static destructors, so a forked child does not delete the
  // certificate directory its parent still uses.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        TlsServer server("127.0.0.1");
        auto s = dial_attach_tls(address("tls://127.0.0.1:" + std::to_string(server.port())), milliseconds(5000),
                                 with_ca());
        if (!s) std::_Exit(2);
        auto parts = std::move(*s).split();
        if (!parts || !parts->writer->write_all("ping")) std::_Exit(3);
        char buf[8];
        for (;;) {  // "pong", then the end of the stream: the server is gone
          auto n = parts->reader->read_some(buf, sizeof buf);
          if (!n) std::_Exit(4);
          if (*n == 0) break;
        }
        // The first writes may still be taken by the kernel; once the
        // server's reset is back, a write fails.
        for (int i = 0; i < 500; ++i) {
          // Up to 500 writes with 10 ms between them give the reset about five seconds to arrive.
          // The first write that reports an error is the success case.
          if (!parts->writer->write_all(std::string(1024, 'x'))) std::_Exit(0);
          std::this_thread::sleep_for(milliseconds(10));
        }
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DialTest, ASilentListenerHitsTheHandshakeTimeLimit) {
  ASSERT_TRUE(pki().ok());
  Listener silent("127.0.0.1");  // accepts in the kernel, never answers
  const auto start = std::chrono::steady_clock::now();
  // The TCP connect succeeds through the backlog, so the 300 ms are spent waiting for a TLS answer
  // that never comes.
  auto s = dial_attach_tls(address("tls://127.0.0.1:" + std::to_string(silent.port)), milliseconds(300), with_ca());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, NetError::Kind::TimedOut);
  EXPECT_EQ(s.error().text, "TLS handshake timed out");
  // The lower bound tells a real timeout from a dial that gave up early for another reason.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
}

TEST(DialTest, ClientCertificates) {
  ASSERT_TRUE(pki().ok());
  {
    TlsServer server("127.0.0.1", /*require_client_cert=*/true);
    AttachTlsOptions o{pki().path("ca.pem"), pki().path("client.pem"), pki().path("client.key")};
    auto s = dial_attach_tls(address("tls://127.0.0.1:" + std::to_string(server.port())), milliseconds(5000), o);
    ASSERT_TRUE(s) << s.error().text;
    // With TLS 1.3 a client can finish its handshake before the server has judged its certificate.
    // The answered ping is what proves that the server accepted it.
    EXPECT_EQ(ping(std::move(*s)), "pong");
  }
  struct Case {
    AttachTlsOptions options;
    std::string text;  // exact, or the start when it ends with "…"
  };
  const std::string ca = pki().path("ca.pem");
  const std::string cert = pki().path("client.pem");
  const std::string key = pki().path("client.key");
  const std::string other = pki().path("other.key");
  // These cases go straight to build_attach_tls_config, so they need no server. The last one
  // passes a readable PEM file that holds a certificate where a key is wanted.
  const Case cases[] = {
      {{ca, cert, std::nullopt}, "a client certificate and its key are set together or not at all"},
      {{ca, std::nullopt, key}, "a client certificate and its key are set together or not at all"},
      // A bad CA file is reported before the unpaired certificate.
      {{key, cert, std::nullopt}, key + " holds no PEM certificates"},
      {{ca, cert, other}, "the client certificate " + cert + " and key " + other + " do not form a pair: …"},
      {{ca, cert, "/nonexistent/key.pem"}, "/nonexistent/key.pem: No such file or directory (os error 2)"},
      {{ca, cert, ca}, ca + ": no private key found"},
  };
  for (const Case& c : cases) {
    auto config = build_attach_tls_config(c.options);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().kind, NetError::Kind::InvalidInput);
    if (c.text.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so cutting three bytes leaves the fixed part of
      // the message; what follows it is OpenSSL's own wording.
      EXPECT_TRUE(config.error().text.starts_with(c.text.substr(0, c.text.size() - 3))) << config.error().text;
    } else {
      EXPECT_EQ(config.error().text, c.text);
    }
  }
}

TEST(DialTest, PemLoaders) {
  ASSERT_TRUE(pki().ok());
  auto certs = load_pem_certificates(pki().path("server.pem"));
  ASSERT_TRUE(certs);
  EXPECT_EQ(certs->size(), 1u);
  // The files cover both EC and RSA keys, and with rsa1.key also the older PEM form that
  // -traditional writes.
  for (const std::string k : {"client.key", "rsa.key", "rsa1.key", "other.key"}) {
    EXPECT_TRUE(load_pem_private_key(pki().path(k))) << k;
  }
  // A key file as the sinks' ca_file, and no ca_file at all.
  auto sink = load_ca_certificates(pki().path("client.key"));
  // This loader reports a plain string that names the setting, unlike the attach loaders, which
  // return a NetError.
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error(), "ca_file '" + pki().path("client.key") + "' holds no certificates");
  EXPECT_TRUE(load_ca_certificates(std::nullopt));
  EXPECT_TRUE(load_ca_certificates(pki().path("ca.pem")));
  const std::string broken = pki().path("broken.pem");
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the loader opens the file. The body is not valid base64, though the markers around it are well
  // formed.
  std::ofstream(broken) << "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  auto bad = load_pem_certificates(broken);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with(broken + ": ")) << bad.error().text;
}

// A path is used whole or not at all: one cut short at a NUL would name
// another file, which every loader would then read in its place.
TEST(DialTest, PemLoadersRefuseAPathWithANul) {
  ASSERT_TRUE(pki().ok());
  const std::string ca = pki().path("ca.pem");
  // The NUL is added as a one-character string because a literal would end at it. Up to the NUL
  // the path names the real ca.pem, so a loader that stopped there would succeed and fail this
  // test.
  const std::string cut = ca + std::string(1, '\0') + ".bak";
  const std::string reason = ": file name contained an unexpected NUL byte";
  auto certs = load_pem_certificates(cut);
  ASSERT_FALSE(certs);
  EXPECT_EQ(certs.error().kind, NetError::Kind::InvalidInput);
  // The message repeats the whole path, with the NUL and what follows it, so the comparison covers
  // those bytes as well.
  EXPECT_EQ(certs.error().text, cut + reason);
  auto key = load_pem_private_key(pki().path("client.key") + std::string(1, '\0'));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text, pki().path("client.key") + std::string(1, '\0') + reason);
  auto config = build_attach_tls_config({cut, std::nullopt, std::nullopt});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text, cut + reason);
  auto sink = load_ca_certificates(cut);
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error(), "ca_file '" + cut + "'" + reason);
}

}  // namespace
}  // namespace tarvon
