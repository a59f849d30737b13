#pragma once
// The URL parser of core under the names the metadata layer and its callers use.

#include "core/url.h"

namespace quorvane::metadata {

using core::form_decode;
using core::kUrlHostRewriteFailed;
using core::kUrlPortRewriteFailed;
using core::locate_userinfo;
using core::parse_url;
using core::parse_url_or_error;
using core::percent_decode;
using core::serialize_url;
using core::serialize_url_masked;
using core::starts_with_scheme_and_slashes;
using core::Url;
using core::UrlRewriteError;
using core::UserinfoLocation;
using core::with_host_port;

}  // namespace quorvane::metadata
