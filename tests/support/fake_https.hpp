#pragma once
// A local HTTP(S) server that stands in for the outside services in tests: it
// records every request and answers each with whatever a test's handler says,
// including the misbehaviour of real servers (lying lengths, stalls, silence).
// One request per connection; the connection closes after each answer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orrery::testing {

// A throwaway certificate authority and server certificates, made once per
// test process in a temporary directory that goes when the process ends.
// Throws std::runtime_error when they cannot be made.
struct TestPki {
  std::filesystem::path ca_cert;                          // what trust_test_ca() trusts
  std::filesystem::path localhost_cert, localhost_key;    // DNS:localhost, IP:127.0.0.1; signed by the CA
  std::filesystem::path wrong_name_cert, wrong_name_key;  // DNS:wrong.invalid only; signed by the CA
  std::filesystem::path untrusted_cert, untrusted_key;    // DNS:localhost, IP:127.0.0.1; signed by an unknown CA
  std::filesystem::path expired_cert, expired_key;        // DNS:localhost, IP:127.0.0.1; signed by the CA, expired
};
const TestPki& test_pki();

// Points SSL_CERT_FILE at the test CA for the whole process. Call it before
// any HTTP client is created: clients read the trust store when they are made.
void trust_test_ca();

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  FakeHeaders headers;  // in order, names as sent

  // The first header called `name` (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

struct FakeReply {
  static constexpr std::chrono::milliseconds forever = std::chrono::milliseconds::max();
  enum class Framing { content_length, chunked, until_close };

  unsigned status = 200;
  FakeHeaders headers;  // sent after the status line, before the framing headers
  std::string body;
  Framing framing = Framing::content_length;
  // Sent as content-length instead of body.size(), whatever the framing: a
  // larger value makes a cut-off body, a huge one a size-limit test.
  std::optional<std::uint64_t> declared_length;
  std::chrono::milliseconds delay{0};  // wait before sending anything; forever: never answer
  // Send the head, then wait this long (or until the server stops) before the body.
  std::optional<std::chrono::milliseconds> stall_after_head;
  bool close_without_answer = false;  // after `delay`, close the connection
  // Sent as it is after the head, framing and all, in place of the framed body.
  std::optional<std::string> raw_body;
  // Sent over and over after the body until the client hangs up.
  std::string endless_tail;

  static FakeReply text(unsigned status, std::string body);
  static FakeReply redirect(unsigned status, std::string location);
};

enum class FakeCert { localhost, wrong_name, untrusted };

struct FakeServerOptions {
  bool tls = true;
  FakeCert cert = FakeCert::localhost;
  std::string address = "127.0.0.1";  // "::1" for IPv6
};

class FakeHttpsServer {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // Listens on a free port of `options.address` at once; throws
  // std::runtime_error when it cannot.
  explicit FakeHttpsServer(Handler handler, FakeServerOptions options = {});
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:PORT/path" (http:// without TLS; [::1] on IPv6); `host`
  // replaces the address, e.g. "localhost".
  std::string url(std::string_view path = "/", std::string_view host = {}) const;

  // Requests whose head arrived, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Waits until at least `n` requests have arrived; false on timeout.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  void set_handler(Handler handler);
  // Closes the listener and every connection, stalled ones included. Also done
  // by the destructor.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orrery::testing
