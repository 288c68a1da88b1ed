#pragma once
// Owning handles for libcurl objects.
#include <curl/curl.h>

#include <memory>

namespace control {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct TextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;
using CurlText = std::unique_ptr<char, TextDeleter>;

// Initialises libcurl once for the process.
void initCurl();

}  // namespace control
