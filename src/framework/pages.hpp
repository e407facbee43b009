#pragma once

// The application's own pages: "{scheme}://localhost/{path}", answered from the embedded assets.

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "framework/context.hpp"
#include "models/result.hpp"

namespace bm::framework::detail {

// "{scheme}://localhost"
std::string page_origin(const std::string& scheme);

// Whether `uri` is a page of `origin`: the origin alone, or followed by a path, query or fragment.
bool is_page_of(const std::string& origin, const std::string& uri);

// The full URL of a window's page ("index.html?view=demo" becomes "{origin}/index.html?view=demo");
// a URL of any other origin is refused.
Result<std::string> page_url(const std::string& origin, const std::string& url);

// Registers the context's scheme in `web_context` and answers its requests from the context's
// assets for as long as the context lives; after that, with an error.
void serve_pages(WebKitWebContext* web_context, std::weak_ptr<const Context> context);

}  // namespace bm::framework::detail
