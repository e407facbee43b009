/*
 * Serves the application's pages from its embedded assets through its own URI scheme, and decides
 * which URLs are such pages. serve_pages registers the scheme and gives WebKit a heap weak pointer
 * to the context. Each request then goes through on_request, which maps it to an asset with
 * asset_for, decompresses it and passes the body to respond. All origin checks share the string
 * "{scheme}://localhost".
 */
#include "framework/pages.hpp"

#include <utility>

#include "framework/assets.hpp"

namespace bm::framework::detail {

namespace {

// Finishes the request with a newly made GError and frees that error afterwards.
void finish_with_error(WebKitURISchemeRequest* request, GError* error) {
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The asset a request names, or nullptr.
const EmbeddedAsset* asset_for(const Context& context, const std::string& uri, const char* path) {
  // Refuses a URI of another origin even though it reached this scheme's handler, and every
  // request when the context has no assets.
  if (!is_page_of(page_origin(context.scheme), uri) || !context.assets || !path)
    return nullptr;
  std::string p = path;
  // e.g. "{scheme}://localhost/" has path "/" and is served "/index.html".
  if (p.empty() || p == "/")
    p = "/index.html";
  return find_asset(*context.assets, p);
}

void respond(WebKitURISchemeRequest* request, const Context& context, const std::string& mime,
             std::string body) {
  const std::string origin = page_origin(context.scheme);
  // The body moves to the heap and the GBytes wraps its buffer without copying; the free function
  // deletes the string once the last reference, held by the stream, drops.
  std::string* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Pages of this origin may fetch its assets across CORS; the CSP header is added only when one
  // is configured.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (!context.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                context.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  // A request that comes after the context has ended gets an error instead of being served.
  auto context = static_cast<std::weak_ptr<const Context>*>(data)->lock();
  if (!context) {
    finish_with_error(request,
                      g_error_new(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended"));
    return;
  }
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const EmbeddedAsset* asset =
      asset_for(*context, uri, webkit_uri_scheme_request_get_path(request));
  Result<std::string> body =
      asset ? decompress_asset(*asset) : Result<std::string>(make_error("not found"));
  if (!body) {
    finish_with_error(request, g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s",
                                           body.error().c_str(), uri.c_str()));
    return;
  }
  respond(request, *context, mime_type_for(asset->path), std::move(body.value()));
}

}  // namespace

std::string page_origin(const std::string& scheme) {
  return scheme + "://localhost";
}

bool is_page_of(const std::string& origin, const std::string& uri) {
  if (uri.compare(0, origin.size(), origin) != 0)
    return false;
  if (uri.size() == origin.size())
    return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

Result<std::string> page_url(const std::string& origin, const std::string& url) {
  if (is_page_of(origin, url))
    return url;
  // Anything with a scheme of its own, or a network path, is another origin.
  std::size_t colon = url.find(':');
  std::size_t stop = url.find_first_of("/?#");
  if ((colon != std::string::npos && (stop == std::string::npos || colon < stop)) ||
      url.rfind("//", 0) == 0) {
    return make_error("window URL must be a page of the application's own scheme: " + url);
  }
  std::string path = url;
  // Leading slashes go, so "/index.html" and "index.html" both become "{origin}/index.html".
  while (!path.empty() && path.front() == '/')
    path.erase(0, 1);
  return origin + "/" + path;
}

void serve_pages(WebKitWebContext* web_context, std::weak_ptr<const Context> context) {
  auto live = context.lock();
  if (!live)
    return;
  const char* scheme = live->scheme.c_str();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  // WebKit keeps the heap weak pointer and deletes it through the destroy function; being weak, it
  // does not keep the context alive.
  webkit_web_context_register_uri_scheme(
      web_context, scheme, on_request, new std::weak_ptr<const Context>(std::move(context)),
      [](gpointer p) { delete static_cast<std::weak_ptr<const Context>*>(p); });
}

}  // namespace bm::framework::detail
