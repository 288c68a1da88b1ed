#include "control/tls_end.h"

#ifndef _WIN32
#include <openssl/ssl.h>
#endif

namespace control {

#ifdef _WIN32

// libcurl's Schannel layer ends a read with an error when the connection ends before the endpoint's
// close_notify, so a transfer that succeeds saw it: there is nothing to watch.
void TlsEnd::watch(CURL*) { closeNotified_ = true; }

#else

// libcurl's OpenSSL layer takes an end of the TCP connection without close_notify as the end of the
// stream, as it takes the alert itself, and frees the connection's SSL (resetting its shutdown state
// first) before the transfer returns. The alert is therefore caught as OpenSSL reads it: libcurl hands
// each connection's own SSL_CTX to the callback below before the handshake, and the CTX's information
// callback sees every alert that arrives, until the connection is closed.
namespace {

void onInfo(const SSL* ssl, int where, int value) {
  if (where != SSL_CB_READ_ALERT) return;
  if ((value & 0xFF) != SSL_AD_CLOSE_NOTIFY) return;
  auto* end = static_cast<bool*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (end != nullptr) *end = true;
}

}  // namespace

CURLcode TlsEnd::onContext(CURL*, void* context, void* self) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  SSL_CTX_set_app_data(ctx, &static_cast<TlsEnd*>(self)->closeNotified_);
  SSL_CTX_set_info_callback(ctx, &onInfo);
  return CURLE_OK;
}

void TlsEnd::watch(CURL* easy) {
  closeNotified_ = false;
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TlsEnd::onContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
}

#endif

}  // namespace control
