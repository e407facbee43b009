#pragma once

// Helpers for tests that run a real application with WebKitGTK web views on an Xvfb display.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "framework/app.hpp"
#include "framework/core.hpp"

namespace bm::framework::test {

// Runs the GTK main context until `done` holds or `ms` have passed; returns whether it held.
inline bool pump_until(const std::function<bool()>& done, int ms = 8000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

inline void pump_for(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  pump_until([&] { return std::chrono::steady_clock::now() >= until; }, ms + 1000);
}

struct JsResult {
  bool ok = false;
  Json value;
  std::string error;
};

// Runs `body` as the body of an async function in the page of `label`; its return value comes
// back as JSON, a thrown value as its text.
inline JsResult run_js(detail::Core& core, const std::string& label, const std::string& body,
                       int ms = 8000) {
  JsResult result;
  detail::WindowRecord* rec = core.find(label);
  if (!rec) {
    result.error = "no window " + label;
    return result;
  }
  struct Wait {
    bool done = false;
    JsResult* out;
  } wait{false, &result};
  std::string wrapped =
      "try { const v = await (async () => {" + body +
      "})(); return JSON.stringify({ok: true, value: v === undefined ? null : v}); }"
      " catch (e) { return JSON.stringify({ok: false, error: typeof e === 'string' ? e :"
      " (e && e.message) ? e.message : String(e), type: typeof e}); }";
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(rec->webview), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            res, &error);
        if (!v) {
          w->out->error = error ? error->message : "script failed";
          if (error)
            g_error_free(error);
        } else {
          char* text = jsc_value_to_string(v);
          Json j = Json::parse(text, nullptr, false);
          g_free(text);
          g_object_unref(v);
          if (j.is_object() && j.value("ok", false)) {
            w->out->ok = true;
            w->out->value = j["value"];
          } else if (j.is_object()) {
            w->out->error = j.value("error", std::string("?"));
            w->out->value = j.value("type", std::string());
          } else {
            w->out->error = "unreadable script result";
          }
        }
        w->done = true;
      },
      &wait);
  if (!pump_until([&] { return wait.done; }, ms)) {
    // The callback still points at `wait`: keep pumping until it has run.
    pump_until([&] { return wait.done; }, 60000);
    if (result.error.empty())
      result.error = "script timed out";
    result.ok = false;
  }
  return result;
}

inline bool wait_ready(detail::Core& core, const std::string& label) {
  return pump_until(
      [&] { return run_js(core, label, "return window.fwReady === true;", 2000).value == true; },
      15000);
}

}  // namespace bm::framework::test
