#pragma once
// How the TLS stream of an exchange ended. A body that ends with the connection is whole only when the
// endpoint closed the TLS stream with its close_notify alert: an end of the TCP connection alone is what
// anyone on the path can cause, and it would cut the body where they like.
#include <curl/curl.h>

namespace control {

class TlsEnd {
 public:
  // Asks the TLS layer under `easy` to report the alerts it reads; before the transfer starts, and
  // with this object outliving it.
  void watch(CURL* easy);
  // Whether the endpoint's close_notify alert has been read. Under Schannel, which fails the read of
  // a stream that ends without the alert, whatever was read ended with one.
  bool closeNotified() const { return closeNotified_; }

 private:
  bool closeNotified_ = false;
#ifndef _WIN32
  static CURLcode onContext(CURL* easy, void* context, void* self);
#endif
};

}  // namespace control
