/*
 * Runs a scriptable HTTP or HTTPS server inside the test process, with throwaway certificates made
 * on first use. The constructor binds a free port and starts one thread for the io_context. Each
 * accepted connection is a coroutine there that reads one request head, records it, asks the
 * handler for a FakeReply and writes that out as head and body. The handler and the recorded
 * requests are shared with the test's threads under one mutex, and a condition variable wakes
 * those who wait for requests.
 */
#include "support/fake_https.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace orrery::testing {
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
namespace fs = std::filesystem;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has; the
  // casts keep tolower off negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// --- certificates ---------------------------------------------------------

// Made with the OpenSSL library rather than the openssl command: a few
// milliseconds instead of a few hundred in every test process.

struct Issued {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject go into the context because "hash" and "keyid:always" are worked out from
  // these certificates, not from the text alone.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  // X509_add_ext stores a copy, so the extension is freed in either case, and the result is tested
  // only after that.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  check(added, "X509_add_ext");
}

// A certificate for `common_name`; self-signed CA when `issuer` is null,
// otherwise a server certificate for `alt_names` signed by `issuer`.
// Valid for `valid_seconds` from `not_before_seconds` after now (by default: from an hour ago, for a week).
Issued issue(const char* common_name, const Issued* issuer, const char* alt_names = nullptr,
             long not_before_seconds = -3600, long valid_seconds = 7 * 24 * 3600) {
  // Gives every certificate of the process its own serial number. It has no lock, because issue()
  // runs only inside the one construction of PkiFiles.
  static long serial = 1;
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  check(out.key != nullptr, "EVP_EC_gen");
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  check(X509_set_version(cert, X509_VERSION_3) == 1, "X509_set_version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before_seconds);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_before_seconds + valid_seconds);
  // The key must be in place before the extensions, since the subject key identifier is a hash of
  // it.
  check(X509_set_pubkey(cert, out.key.get()) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : cert;
  check(X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1, "X509_set_issuer_name");
  if (!issuer) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    // Taken from the issuer's subject key identifier; "keyid:always" fails if the issuer has none,
    // so the CA branch must keep that extension.
    add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert, signer, NID_subject_alt_name, alt_names);
  }
  // Comes last because the signature covers all that was set above. The call returns the
  // signature's size, hence the test for more than 0.
  check(X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "X509_sign");
  return out;
}

// The null cipher writes the key without a password. Both files are complete only on return, when
// fclose flushes them.
void write_pem(const fs::path& cert_path, const fs::path& key_path, const Issued& issued) {
  std::unique_ptr<FILE, decltype(&std::fclose)> cert_file(std::fopen(cert_path.c_str(), "w"), std::fclose);
  std::unique_ptr<FILE, decltype(&std::fclose)> key_file(std::fopen(key_path.c_str(), "w"), std::fclose);
  check(cert_file && key_file, "opening the certificate files");
  check(PEM_write_X509(cert_file.get(), issued.cert.get()) == 1, "PEM_write_X509");
  check(PEM_write_PrivateKey(key_file.get(), issued.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_PrivateKey");
}

struct PkiFiles {
  fs::path dir;
  TestPki pki;

  PkiFiles() {
    std::string tmpl = (fs::temp_directory_path() / "orrery-pki-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X in tmpl, so dir is set only afterwards.
    check(::mkdtemp(tmpl.data()) != nullptr, "making a temporary directory");
    dir = tmpl;
    pki = TestPki{dir / "ca.pem",         dir / "localhost.pem",  dir / "localhost.key",
                  dir / "wrong-name.pem", dir / "wrong-name.key", dir / "untrusted.pem",
                  dir / "untrusted.key",  dir / "expired.pem",    dir / "expired.key"};
    const auto ca = issue("Orrery Test CA", nullptr);
    const auto unknown_ca = issue("Unknown Test CA", nullptr);
    const auto localhost = issue("localhost", &ca, "DNS:localhost,IP:127.0.0.1");
    const auto wrong_name = issue("wrong.invalid", &ca, "DNS:wrong.invalid");
    // Has the same names as the good certificate, so the unknown authority is the only ground for
    // refusing it; that authority is not written to disk.
    const auto untrusted = issue("localhost", &unknown_ca, "DNS:localhost,IP:127.0.0.1");
    // Starts 172800 seconds ago and lasts 86400, so it ran out a day ago; names and authority are
    // those of the good certificate.
    const auto expired = issue("localhost", &ca, "DNS:localhost,IP:127.0.0.1", -2 * 24 * 3600, 24 * 3600);
    write_pem(pki.ca_cert, dir / "ca.key", ca);
    write_pem(pki.localhost_cert, pki.localhost_key, localhost);
    write_pem(pki.wrong_name_cert, pki.wrong_name_key, wrong_name);
    write_pem(pki.untrusted_cert, pki.untrusted_key, untrusted);
    write_pem(pki.expired_cert, pki.expired_key, expired);
  }
  ~PkiFiles() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// --- HTTP text --------------------------------------------------------------

std::string_view phrase(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Cuts the head line by line up to its blank line. Gives nothing for a request line without two
// spaces or a header without a colon; answer then drops the connection unrecorded.
std::optional<RecordedRequest> parse_head(std::string_view head) {
  RecordedRequest r;
  auto next_line = [&head] {
    auto end = head.find("\r\n");
    auto line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    return line;
  };
  auto request_line = next_line();
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = request_line.substr(0, sp1);
  r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (!head.empty()) {
    auto line = next_line();
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    r.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  return r;
}

bool has_header(const FakeHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::string head_text(const FakeReply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(phrase(reply.status)) + "\r\n";
  for (const auto& [name, value] : reply.headers) out.append(name).append(": ").append(value).append("\r\n");
  const bool content_length = reply.framing == FakeReply::Framing::content_length;
  // A declared length wins over the real size: a body of 5 bytes declared as 100 comes 95 short.
  // With neither a length nor chunks, the closing connection ends the body.
  if (reply.declared_length || content_length)
    out += "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) + "\r\n";
  if (reply.framing == FakeReply::Framing::chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!has_header(reply.headers, "connection")) out += "Connection: close\r\n";
  return out + "\r\n";
}

std::string body_text(const FakeReply& reply) {
  if (reply.raw_body) return *reply.raw_body;
  if (reply.framing != FakeReply::Framing::chunked) return reply.body;
  constexpr std::size_t kChunk = 8192;
  std::string out;
  char size[32];
  // A body of 20000 bytes goes out as chunks of 8192, 8192 and 3616, with the sizes written in hex
  // as 2000, 2000 and e20. An empty body gives just the closing chunk.
  for (std::size_t at = 0; at < reply.body.size(); at += kChunk) {
    const auto n = std::min(kChunk, reply.body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out.append(size).append(reply.body, at, n).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

net::awaitable<void> pause(std::chrono::milliseconds d) {
  net::steady_timer timer(co_await net::this_coro::executor);
  // Forever is a marker, not a length to add to the current time. Such a wait ends when stop()
  // destroys the coroutine with its io_context.
  if (d == FakeReply::forever)
    timer.expires_at(net::steady_timer::time_point::max());
  else
    timer.expires_after(d);
  co_await timer.async_wait(use_tuple);
}

}  // namespace

// --- server -----------------------------------------------------------------

struct FakeHttpsServer::Impl {
  FakeServerOptions options;
  std::unique_ptr<net::io_context> io = std::make_unique<net::io_context>(1);
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;

  // Guards handler and requests, which both the server thread and the test's threads use while the
  // server runs. The other members are set up before the thread starts.
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  Handler handler;
  std::vector<RecordedRequest> requests;

  template <class Stream>
  net::awaitable<void> answer(Stream& stream) {
    std::string buffer;
    // The read may take in bytes beyond the blank line; head_size cuts them off, and a request
    // body is otherwise left unread.
    auto [ec, head_size] =
        co_await net::async_read_until(stream, net::dynamic_buffer(buffer, 64 * 1024), "\r\n\r\n", use_tuple);
    if (ec) co_return;
    auto request = parse_head(std::string_view(buffer).substr(0, head_size));
    if (!request) co_return;
    Handler current;
    {
      // The handler is copied under the lock but called without it, so it may itself call
      // requests() or set_handler(), and a slow one does not block readers.
      std::lock_guard lock(mutex);
      requests.push_back(*request);
      current = handler;
    }
    // Waiters wake before the handler runs, so a request seen by wait_for_requests may not have
    // been answered yet.
    arrived.notify_all();

    FakeReply reply;
    try {
      // Runs on the server's only thread, so a handler that blocks holds up the other connections;
      // reply.delay waits without blocking them.
      reply = current ? current(*request) : FakeReply::text(404, "");
    } catch (const std::exception& e) {
      reply = FakeReply::text(500, std::string("handler threw: ") + e.what() + "\n");
    }
    if (reply.delay.count() > 0) co_await pause(reply.delay);
    if (reply.close_without_answer) co_return;
    auto [wec, written] = co_await net::async_write(stream, net::buffer(head_text(reply)), use_tuple);
    if (wec) co_return;
    if (reply.stall_after_head) co_await pause(*reply.stall_after_head);
    auto [bec, body_written] = co_await net::async_write(stream, net::buffer(body_text(reply)), use_tuple);
    // Sends the tail over and over until a write fails, as it does once the client hangs up; each
    // co_await lets other connections go on in between.
    while (!bec && !reply.endless_tail.empty())
      std::tie(bec, body_written) = co_await net::async_write(stream, net::buffer(reply.endless_tail), use_tuple);
  }

  net::awaitable<void> session(tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // the head and the body go out as separate writes
    if (!tls) {
      co_await answer(socket);
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    // A client that refuses the certificate during the handshake ends here, so it leaves no trace
    // in requests.
    if (ec) co_return;
    co_await answer(stream);
    // Sends close_notify, then waits for the client to hang up.
    co_await stream.async_shutdown(use_tuple);
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
      if (ec) {
        if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      net::co_spawn(*io, session(std::move(socket)), [](const std::exception_ptr&) {});
    }
  }
};

FakeReply FakeReply::text(unsigned status, std::string body) {
  FakeReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::redirect(unsigned status, std::string location) {
  FakeReply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::size_t RecordedRequest::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

const TestPki& test_pki() {
  // Made on the first call, once even if threads race for it, and removed at the end of the
  // process.
  static const PkiFiles files;
  return files.pki;
}

// OpenSSL looks at this variable when a client loads its default trust, so call this before that;
// an existing value is replaced.
void trust_test_ca() { ::setenv("SSL_CERT_FILE", test_pki().ca_cert.c_str(), 1); }

FakeHttpsServer::FakeHttpsServer(Handler handler, FakeServerOptions options) : impl_(std::make_unique<Impl>()) {
  auto& impl = *impl_;
  impl.options = std::move(options);
  impl.handler = std::move(handler);
  if (impl.options.tls) {
    const auto& pki = test_pki();
    auto [cert, key] = impl.options.cert == FakeCert::localhost    ? std::pair(pki.localhost_cert, pki.localhost_key)
                       : impl.options.cert == FakeCert::wrong_name ? std::pair(pki.wrong_name_cert, pki.wrong_name_key)
                                                                   : std::pair(pki.untrusted_cert, pki.untrusted_key);
    impl.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl.tls->use_certificate_chain_file(cert.string());
    impl.tls->use_private_key_file(key.string(), ssl::context::pem);
  }
  // Port 0 lets the system pick a free one, which local_endpoint() reports once the socket is
  // bound.
  const tcp::endpoint endpoint(net::ip::make_address(impl.options.address), 0);
  impl.acceptor = std::make_unique<tcp::acceptor>(*impl.io);
  boost::system::error_code ec;
  if (impl.acceptor->open(endpoint.protocol(), ec); !ec) impl.acceptor->bind(endpoint, ec);
  if (!ec) impl.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("fake server: cannot listen on " + impl.options.address + ": " + ec.message());
  impl.port = impl.acceptor->local_endpoint().port();
  // Queued before run() starts, because run() returns at once when there is no work. The socket
  // already listens, so early clients wait in its queue.
  net::co_spawn(*impl.io, impl.accept_loop(), [](const std::exception_ptr&) {});
  impl.thread = std::thread([io = impl.io.get()] { io->run(); });
}

FakeHttpsServer::~FakeHttpsServer() { stop(); }

// The thread is joined before the acceptor and the io_context it uses are freed, and the acceptor
// goes before the io_context it belongs to. A second call returns at the null io; port(), url()
// and requests() still work.
void FakeHttpsServer::stop() {
  auto& impl = *impl_;
  if (!impl.io) return;
  impl.io->stop();
  if (impl.thread.joinable()) impl.thread.join();
  impl.acceptor.reset();
  impl.io.reset();  // destroys every pending connection, and so closes it
}

std::uint16_t FakeHttpsServer::port() const { return impl_->port; }

std::string FakeHttpsServer::url(std::string_view path, std::string_view host) const {
  std::string h(host);
  if (h.empty()) {
    h = impl_->options.address;
    // An IPv6 address needs brackets before the port: ::1 becomes [::1]. A host passed in is used
    // as given.
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
  }
  return std::string(impl_->options.tls ? "https://" : "http://") + h + ":" + std::to_string(impl_->port) +
         std::string(path);
}

std::vector<RecordedRequest> FakeHttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool FakeHttpsServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts all requests since the server started, so it returns at once if n have already come,
  // and false if the time runs out first.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

void FakeHttpsServer::set_handler(Handler handler) {
  // A request whose handler was already copied still gets its answer from the old one.
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

}  // namespace orrery::testing
