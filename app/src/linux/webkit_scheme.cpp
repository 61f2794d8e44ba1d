/*
 * Answers requests for the application's custom URI scheme from the embedded assets in the app
 * context. register_app_scheme passes the context to serve as its user data and marks the scheme
 * secure and CORS-enabled. serve looks up the request path, decompresses the asset and finishes
 * the request with a GIO error or a 200 response. The content type is set on both the response and
 * its header map, and HTML also gets a Content-Security-Policy built from the context's policy and
 * the asset's script hashes.
 */
#include "linux/webkit_scheme.hpp"

#include <string>

namespace kiv::shell {
namespace {

// Each failure path of serve ends here, so the request is finished with exactly one error; the
// local GError is freed once WebKit has been handed it.
void fail_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& context = *static_cast<const app::AppContext*>(data);
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    // A null path is looked up as the empty string rather than passed on.
    const assets::Asset* asset = assets::find_asset(context.assets, path ? path : "");
    if (!asset) {
        fail_request(request, G_IO_ERROR_NOT_FOUND, "no such file in the launcher");
        return;
    }
    auto bytes = assets::decompress(*asset);
    if (!bytes) {
        fail_request(request, G_IO_ERROR_INVALID_DATA, bytes.error().chain_form());
        return;
    }

    // The decompressed bytes move into a heap string that the GBytes owns, so the data outlives
    // this call. The free function deletes the string only when the last reference to the body is
    // dropped.
    auto* owned = new std::string(std::move(*bytes));
    GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));

    // The type goes in twice: WebKit reads the response's own content type
    // for some loads and the header map for others, and refuses style
    // sheets and scripts when either is missing.
    std::string type(assets::content_type(asset->path));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (type == "text/html") {
        auto policy = assets::policy_with_scripts(context.security_policy, asset->script_hashes);
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);

    // Only this function's references are dropped here; the string is deleted once no reference to
    // the body remains.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

}  // namespace

void register_app_scheme(WebKitWebContext* web_context, const app::AppContext& context) {
    webkit_web_context_register_uri_scheme(web_context, context.scheme.c_str(), &serve,
                                           const_cast<app::AppContext*>(&context), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, context.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, context.scheme.c_str());
}

}  // namespace kiv::shell
