// Owners of libcurl's objects (see owner/owner.hpp).
#pragma once

#include <curl/curl.h>

#include "internal/library/owner/owner.hpp"

namespace brimwell::curl {

// A transfer handle from curl_easy_init.
using EasyHandle = owner::Owner<CURL, curl_easy_cleanup>;
// A parsed URL from curl_url.
using UrlHandle = owner::Owner<CURLU, curl_url_cleanup>;
// A header list from curl_slist_append.
using HeaderList = owner::Owner<curl_slist, curl_slist_free_all>;
// Text libcurl allocated (curl_url_get, curl_easy_escape, curl_easy_unescape).
using Text = owner::Owner<char, curl_free>;

// Appends a copy of `line` to `list`. False, with `list` unchanged, when
// libcurl runs out of memory.
inline bool Append(HeaderList& list, const char* line) {
  curl_slist* head = curl_slist_append(list.get(), line);
  if (head == nullptr) return false;
  (void)list.release();  // `head` is the same list, or a new one when it was empty
  list.reset(head);
  return true;
}

}  // namespace brimwell::curl
