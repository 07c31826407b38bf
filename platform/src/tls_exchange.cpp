#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "client_exchange.hpp"

namespace orrery::http::client {
namespace {

Outcome tls_failed(const Exchange& st, const beast::error_code& ec, SSL* ssl) {
  if (ec == beast::error::timeout) return timed_out(st);
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return fail(Kind::tls, std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
  if (closed_by_peer(ec)) return fail(Kind::tls, "TLS handshake failed: connection closed by the server");
  return fail(Kind::tls, "TLS handshake failed: " + ec.message());
}

// Asks OpenSSL to check the certificate against the host we meant to reach.
bool expect_peer(SSL* ssl, const Target& t) {
  if (t.host_is_ip) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, t.host.c_str()) == 1 && SSL_set1_host(ssl, t.host.c_str()) == 1;
}

}  // namespace

// Read from the first client's creation on: reading the bundle takes tens of
// milliseconds (more on a Pi), which start-up need not wait for. Every client
// shares it.
std::shared_future<Result<TrustStore, std::string>> system_trust_store() {
  static const auto store = [] {
    // A context first: Asio's and OpenSSL's set-up completes before this
    // future exists, so their clean-up at exit runs only after the future's
    // destructor has waited for the reading thread, not while it is still
    // inside OpenSSL.
    ssl::context first(ssl::context::tls_client);
    return std::async(std::launch::async,
                      []() -> Result<TrustStore, std::string> {
                        TrustStore s(X509_STORE_new(), X509_STORE_free);
                        if (!s || X509_STORE_set_default_paths(s.get()) != 1)
                          return unexpected(std::string("cannot load the trust store"));
                        return s;
                      })
        .share();
  }();
  return store;
}

net::awaitable<Outcome> exchange_tls(Exchange& st, beast::tcp_stream tcp, const HttpClient::Impl& impl, const Target& t,
                                     const HeaderList& headers, HopRules rules) {
  // The trust store is part of the handshake: waited for in short steps,
  // which the deadline's cancellation ends.
  st.phase = "doing the TLS handshake";
  auto trust = system_trust_store();
  while (trust.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    net::steady_timer pause(st.ex, std::chrono::milliseconds(5));
    auto [pec] = co_await pause.async_wait(use_tuple);
    if (pec || Clock::now() >= st.deadline) co_return timed_out(st);
  }
  if (!trust.get()) co_return fail(Kind::tls, trust.get().error());
  std::call_once(impl.trust_once, [&] { SSL_CTX_set1_cert_store(impl.tls->native_handle(), trust.get()->get()); });
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), *impl.tls);
  if (!expect_peer(stream.native_handle(), t)) co_return fail(Kind::tls, "cannot set up TLS for " + t.host);
  st.phase = "doing the TLS handshake";
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) co_return tls_failed(st, hec, stream.native_handle());
  auto out = co_await converse(st, stream, impl, t, headers, rules);
  // No close_notify exchange: the server would only make us wait for its half.
  beast::get_lowest_layer(stream).close();
  co_return out;
}

}  // namespace orrery::http::client
