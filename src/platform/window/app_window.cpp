#include "platform/window/app_window.h"

#include <gio/gunixfdlist.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/log.h"
#include "runtime/thread_pool.h"

// The 32x32 window icon as raw RGBA (4096 bytes), drawn by icons/make-icons.mjs.
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    "qv_window_icon_rgba:\n"
    ".incbin \"" QV_WINDOW_ICON_RGBA
    "\"\n"
    ".previous\n");
extern "C" const unsigned char qv_window_icon_rgba[4096];

namespace quorvane::platform {

namespace {

constexpr const char* kAppOrigin = "app://localhost";
constexpr const char* kHandlerName = "quorvane";

// Links opened in a new window, or with Ctrl or Shift, go to the system's handler when they are
// http(s), mailto: or tel:; everything else is left to the page. Runs in the top document only.
constexpr const char* kOpenerScript = R"JS(
window.addEventListener("click", function (e) {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
  var a = e.target instanceof Element ? e.target.closest("a[href]") : null;
  if (!a) return;
  var url;
  try { url = new URL(a.href, document.baseURI); } catch (_) { return; }
  if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
  if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
  e.preventDefault();
  window.webkit.messageHandlers.quorvane.postMessage({ name: "opener_open_url", args: { url: url.href } });
});
)JS";

// The page's alert shows a native message dialog and returns at once.
constexpr const char* kAlertScript = R"JS(
window.alert = function (message) {
  window.webkit.messageHandlers.quorvane.postMessage({
    name: "dialog_message", args: { message: message === undefined ? "" : String(message) } });
};
)JS";

// For the window tests only (QUORVANE_GRID_PROBE set): after each scroll comes to rest, every
// result grid's rows in view go to the log as "grid rows FIRST-LAST of COUNT at TOP/END": the row
// numbers as the gutter shows them, the status line's count, the scroll position and its end.
// It reads the page and changes nothing.
constexpr const char* kGridProbeScript = R"JS(
(function () {
  var timer = 0;
  function report() {
    document.querySelectorAll('[data-testid="result-grid"]').forEach(function (grid) {
      var box = grid.getBoundingClientRect(), head = grid.querySelector("thead");
      var top = head ? head.getBoundingClientRect().bottom : box.top, first = 0, last = 0;
      grid.querySelectorAll("tr[data-index]").forEach(function (tr) {
        var r = tr.getBoundingClientRect(), n = Number(tr.getAttribute("data-index")) + 1;
        if (r.bottom <= top + 1 || r.top >= box.top + grid.clientHeight - 1) return;
        if (!first) first = n;
        last = n;
      });
      var count = document.querySelector('[data-testid="result-count"]');
      console.info("grid rows " + first + "-" + last + " of " +
        (count ? count.textContent : "?") + " at " + Math.round(grid.scrollTop) + "/" +
        (grid.scrollHeight - grid.clientHeight));
    });
  }
  addEventListener("scroll", function () {
    clearTimeout(timer);
    timer = setTimeout(report, 400);
  }, true);
})();
)JS";

// How long the page may take to answer a close before the window asks the user itself: the page
// may be slow (a large answer, the editor starting on a loaded machine) or hung, and only the
// user can tell whether text in it may be lost. A page that is gone closes at once (its text is
// gone with it).
constexpr guint kCloseAnswerBoundMs = 10000;
constexpr const char* kCloseConfirmedKey = "quorvane-close-confirmed";
constexpr const char* kCloseProbe =
    "typeof window.quorvaneCloseRequested === 'function' ? "
    "String(window.quorvaneCloseRequested()) : 'close'";

// The web process's memory handler: above the conservative share of the limit it lets go of
// caches and collects garbage, above the strict share of everything it can; it never kills the
// page (that would lose unsaved text). The page at rest holds about 0.5 GB, so the conservative
// share lies above it: a result that was replaced or closed is given back within a few polls,
// while a page at rest is left alone.
constexpr guint kWebMemoryLimitMb = 2048;
constexpr double kWebMemoryConservative = 0.3;
constexpr double kWebMemoryStrict = 0.45;
constexpr double kWebMemoryPollSeconds = 2.0;

// Whether the page's GL would be Mesa's software rasterizer (llvmpipe), as on a machine without
// a GPU driver (virtual machines, remote desktops without one, Xvfb): no DRM render node (and no
// NVIDIA device, whose GL needs none), or LIBGL_ALWAYS_SOFTWARE set as Mesa reads it. There
// WebKit paints with GL on two threads and composites on a third, and llvmpipe, asked by one
// context whether a texture is still in use, walks the unfinished work of the others while
// their threads change it: now and then the compositing thread reads freed memory and the web
// process ends (a segfault in swrast_dri.so). Without hardware acceleration WebKit paints on
// the CPU without compositing and no thread of the web process draws with GL.
bool gl_is_software() {
  const char* forced = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  if (forced)
    for (const char* yes : {"1", "true", "y", "yes"})
      if (g_ascii_strcasecmp(forced, yes) == 0) return true;
  if (g_file_test("/dev/nvidiactl", G_FILE_TEST_EXISTS)) return false;
  GDir* dri = g_dir_open("/dev/dri", 0, nullptr);
  if (!dri) return true;
  bool render_node = false;
  while (const char* name = g_dir_read_name(dri))
    if (g_str_has_prefix(name, "renderD")) render_node = true;
  g_dir_close(dri);
  return !render_node;
}

WebKitWebContext* new_web_context() {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, kWebMemoryConservative);
  webkit_memory_pressure_settings_set_strict_threshold(memory, kWebMemoryStrict);
  webkit_memory_pressure_settings_set_kill_threshold(memory, 0);
  webkit_memory_pressure_settings_set_poll_interval(memory, kWebMemoryPollSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  return context;
}

// The page extension (page_extension.cpp) is built into a folder of its own beside the
// executable: WebKit loads every module of that folder into the page's process.
constexpr const char* kPageExtensionFolder = "page-extension";
constexpr const char* kPageExtensionModule = "libquorvane-page.so";

std::string page_extension_dir() {
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return {};
  gchar* dir = g_path_get_dirname(exe);
  std::string folder = std::string(dir) + "/" + kPageExtensionFolder;
  g_free(dir);
  g_free(exe);
  const std::string module = folder + "/" + kPageExtensionModule;
  return g_file_test(module.c_str(), G_FILE_TEST_IS_REGULAR) ? folder : std::string();
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// An address of the app origin itself: "app://localhost" followed by "/" or the end.
bool is_app_uri(std::string_view uri, const std::string& dev_origin) {
  auto same_origin = [&](std::string_view origin) {
    return !origin.empty() && starts_with(uri, origin) &&
           (uri.size() == origin.size() || uri[origin.size()] == '/');
  };
  return same_origin(kAppOrigin) || same_origin(dev_origin);
}

}  // namespace

struct AppWindow::State {
  CommandBridge* bridge = nullptr;
  std::shared_ptr<const AssetCatalog> assets;
  std::string dev_origin;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  // Shown when the web process has ended: says so and offers a reload.
  GtkWidget* ended_bar = nullptr;
  GtkWidget* ended_label = nullptr;
  std::atomic<bool> alive{true};  // false once the web view is gone: late answers are dropped
  // The page's extension said this document takes large answers through shared memory.
  std::atomic<bool> page_takes_shared{false};
  uint64_t shared_answers = 0;  // main thread: names each answer handed over that way
  // Reads long messages and writes long answers into shared memory, off the main thread.
  std::unique_ptr<runtime::BlockingPool> pool;
  // A close request the page has not answered yet: its bound timer and its cancellable.
  guint close_timer = 0;
  GCancellable* close_probe = nullptr;
  // The window's own question, shown while the page has not answered in time.
  GtkWidget* close_question = nullptr;
};

namespace {

// One call waiting for its answer. Holds the reply and the message value (whose JSC context
// builds the answer) until the answer is delivered on the main thread.
struct PendingAnswer {
  std::shared_ptr<AppWindow::State> state;
  WebKitScriptMessageReply* reply;
  JSCValue* message;
  std::string text;
};

gboolean deliver_answer(gpointer data) {
  std::unique_ptr<PendingAnswer> p(static_cast<PendingAnswer*>(data));
  if (p->state->alive.load()) {
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(p->message), p->text.c_str());
    webkit_script_message_reply_return_value(p->reply, value);
    g_object_unref(value);
    log::get("platform.bridge")->debug("answered a command call");
  }
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->message);
  return G_SOURCE_REMOVE;
}

// A long answer in shared memory, on its way to the page: `size` bytes from `offset` of the file;
// for an answer written as its rows arrived, also the ends of its rows (`ends` of them from
// `ends_at` of the file, counted from `rows_at` of the answer; none when `ends` is 0).
struct SharedAnswer {
  std::shared_ptr<AppWindow::State> state;
  WebKitScriptMessageReply* reply;
  JSCValue* message;
  net::UniqueFd fd;
  size_t offset;
  size_t size;
  size_t rows_at = 0;
  size_t ends_at = 0;
  size_t ends = 0;
};

// The ends of the rows of a written answer after it in its file, on an 8-byte boundary, so that
// the page finds the rows without reading through them. False when they could not be written:
// the page then reads through the rows.
bool write_row_ends(int fd, const json::AnswerBuffer& written, SharedAnswer& to) {
  const std::vector<uint32_t>& ends = written.row_ends();
  if (ends.empty()) return false;
  const size_t at = (to.offset + to.size + 7) & ~size_t{7};
  const char* p = reinterpret_cast<const char*>(ends.data());
  size_t left = ends.size() * sizeof(uint32_t);
  for (size_t done = 0; left > 0;) {
    const ssize_t n = ::pwrite(fd, p + done, left, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
    left -= static_cast<size_t>(n);
  }
  to.rows_at = written.rows_offset();
  to.ends_at = at;
  to.ends = ends.size();
  return true;
}

// The page's extension gets the file and reads the bytes; the reply tells the page under which
// name. Both go out on the same connection, the file first.
gboolean deliver_shared_answer(gpointer data) {
  std::unique_ptr<SharedAnswer> p(static_cast<SharedAnswer*>(data));
  if (p->state->alive.load() && p->state->view) {
    const std::string id = "a" + std::to_string(++p->state->shared_answers);
    const int fd = p->fd.release();
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
        "answer",
        g_variant_new("(sttttt)", id.c_str(), static_cast<guint64>(p->offset),
                      static_cast<guint64>(p->size), static_cast<guint64>(p->rows_at),
                      static_cast<guint64>(p->ends_at), static_cast<guint64>(p->ends)),
        fds);
    g_object_unref(fds);
    webkit_web_view_send_message_to_page(p->state->view, message, nullptr, nullptr, nullptr);
    const std::string text = R"({"shared":")" + id + R"("})";
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(p->message), text.c_str());
    webkit_script_message_reply_return_value(p->reply, value);
    g_object_unref(value);
    log::get("platform.bridge")->debug("answered a command call ({} bytes shared)", p->size);
  }
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->message);
  return G_SOURCE_REMOVE;
}

// A job of the bridge, run on the main thread.
gboolean run_on_main(gpointer data) {
  std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
  (*job)();
  return G_SOURCE_REMOVE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto state = *static_cast<std::shared_ptr<AppWindow::State>*>(data);
  const char* uri = state->view ? webkit_web_view_get_uri(state->view) : nullptr;
  if (!uri || !is_app_uri(uri, state->dev_origin)) {
    log::get("platform.bridge")->warn("refused a command call from outside the app origin");
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  std::string json;
  if (jsc_value_is_object(message)) {
    if (gchar* text = jsc_value_to_json(message, 0)) {
      json = text;
      g_free(text);
    }
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(message);
  auto answer = [state, reply, message](Answer answer) {
    const bool large = answer.size() >= kSharedAnswerBytes && state->page_takes_shared.load();
    const auto& written = answer.written();
    if (large && written && written->kind() == json::AnswerBuffer::Kind::Shared) {
      // Written where the page reads it from while its rows arrived: only the file goes over.
      if (net::UniqueFd fd(::dup(written->fd())); fd) {
        auto* shared = new SharedAnswer{
            state, reply, message, std::move(fd), written->offset(), answer.size()};
        write_row_ends(shared->fd.get(), *written, *shared);
        g_main_context_invoke(nullptr, deliver_shared_answer, shared);
        return;
      }
    }
    std::string text = std::move(answer).take();
    if (large) {
      auto shared = std::make_shared<std::string>(std::move(text));
      // The job keeps no reference of its own once it has handed the answer on: the state (and
      // this pool with it) is only ever let go on the main thread.
      std::weak_ptr<AppWindow::State> weak = state;
      const bool posted = state->pool->post([weak, reply, message, shared] {
        auto owner = weak.lock();
        if (!owner) return;
        const size_t size = shared->size();
        auto fd = answer_in_shared_memory(*shared);
        if (fd) {
          g_main_context_invoke(
              nullptr, deliver_shared_answer,
              new SharedAnswer{std::move(owner), reply, message, std::move(*fd), 0, size});
          return;
        }
        log::get("platform.bridge")
            ->warn("could not share an answer ({}); sent as text", fd.error());
        g_main_context_invoke(
            nullptr, deliver_answer,
            new PendingAnswer{std::move(owner), reply, message, std::move(*shared)});
      });
      if (posted) return;
      text = std::move(*shared);
    }
    // Async commands answer from task threads; the reply belongs to the main thread.
    g_main_context_invoke(nullptr, deliver_answer,
                          new PendingAnswer{state, reply, message, std::move(text)});
  };
  state->bridge->handle_message(std::move(json), std::move(answer));
  return TRUE;
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<AppWindow::State*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = state->assets->serve(path ? path : "/");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = asset->body.size();
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (asset->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy",
                                asset->content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  log::get("platform.assets")->debug("served {} ({} bytes)", asset->path, size);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Only the app origin may be shown; other navigations (and new windows) are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* state = static_cast<AppWindow::State*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      is_app_uri(uri, state->dev_origin))
    return FALSE;
  log::get("platform.window")->info("refused a navigation away from the app origin");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), "page-ready") != 0) return FALSE;
  static_cast<AppWindow::State*>(data)->page_takes_shared = true;
  log::get("platform.window")->debug("the page takes large answers through shared memory");
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED)
    log::get("platform.window")->info("page loaded: {}", webkit_web_view_get_uri(view));
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
#ifdef NDEBUG
  return TRUE;  // the page draws its own menus
#else
  return FALSE;  // keeps "Inspect Element" in debug builds
#endif
}

// The page's process ended under it (a crash, or the system ended it for its memory): the
// window stays, says what happened and offers to load the page again.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* state = static_cast<AppWindow::State*>(data);
  state->page_takes_shared = false;  // until the new process's extension says so again
  const bool memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
  log::get("platform.window")
      ->warn("the page's web process ended ({})", memory ? "memory limit" : "crashed");
  gtk_label_set_text(GTK_LABEL(state->ended_label),
                     memory ? "The page ran out of memory and stopped. Text that was not saved "
                              "in its tabs is lost."
                            : "The page stopped unexpectedly. Text that was not saved in its "
                              "tabs is lost.");
  gtk_widget_show(state->ended_bar);
}

void on_ended_bar_response(GtkInfoBar*, gint response, gpointer data) {
  auto* state = static_cast<AppWindow::State*>(data);
  if (response != GTK_RESPONSE_ACCEPT || !state->view) return;
  gtk_widget_hide(state->ended_bar);
  log::get("platform.window")->info("reloading the page after its web process ended");
  webkit_web_view_reload(state->view);
}

void end_close_question(AppWindow::State& state) {
  if (state.close_question) gtk_widget_destroy(state.close_question);
  state.close_question = nullptr;
}

void end_close_probe(AppWindow::State& state) {
  end_close_question(state);
  if (state.close_timer) g_source_remove(state.close_timer);
  state.close_timer = 0;
  if (state.close_probe) {
    g_cancellable_cancel(state.close_probe);
    g_object_unref(state.close_probe);
  }
  state.close_probe = nullptr;
}

gboolean on_close_bound(gpointer data);

void on_close_question_response(GtkDialog*, gint response, gpointer data) {
  auto* state = static_cast<AppWindow::State*>(data);
  end_close_question(*state);
  if (response == GTK_RESPONSE_ACCEPT) {
    log::get("platform.window")->info("closing without the page's answer, as the user chose");
    end_close_probe(*state);
    close_confirmed(state->window);
    return;
  }
  // Waiting on: the page's answer still ends the question; if it does not come, it is asked again.
  if (state->close_probe && !state->close_timer)
    state->close_timer = g_timeout_add(kCloseAnswerBoundMs, on_close_bound, state);
}

void ask_close_without_page(AppWindow::State& state) {
  if (state.close_question) return;
  GtkWidget* dialog = gtk_message_dialog_new(
      state.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "The page is not answering");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog),
      "It could not say whether its query tabs hold unsaved text. Closing now loses any such "
      "text; waiting lets the page ask about it once it answers.");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Keep Waiting", GTK_RESPONSE_CANCEL, "_Close Anyway",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  g_signal_connect(dialog, "response", G_CALLBACK(on_close_question_response), &state);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                     auto* st = static_cast<AppWindow::State*>(data);
                     if (st->close_question == widget) st->close_question = nullptr;
                   }),
                   &state);
  state.close_question = dialog;
  gtk_widget_show(dialog);
}

gboolean on_close_bound(gpointer data) {
  auto* state = static_cast<AppWindow::State*>(data);
  state->close_timer = 0;
  log::get("platform.window")
      ->warn("the page did not answer the close request in time; asking here");
  ask_close_without_page(*state);
  return G_SOURCE_REMOVE;
}

struct CloseProbe {
  std::weak_ptr<AppWindow::State> state;
  GCancellable* cancellable;
};

void on_close_answer(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CloseProbe> probe(static_cast<CloseProbe*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  auto state = probe->state.lock();
  // A probe given up (closed anyway, window gone) was cancelled: its late answer changes nothing.
  if (!state || state->close_probe != probe->cancellable) {
    g_clear_error(&error);
    if (value) g_object_unref(value);
    return;
  }
  std::string answer;
  if (value) {
    if (gchar* text = jsc_value_to_string(value)) {
      answer = text;
      g_free(text);
    }
    g_object_unref(value);
  } else {
    log::get("platform.window")
        ->warn("the page could not answer the close request ({}); closing",
               error ? error->message : "no answer");
    g_clear_error(&error);
  }
  end_close_probe(*state);
  if (answer == "ask") {
    log::get("platform.window")->info("the page asks before the window closes");
    return;
  }
  close_confirmed(state->window);
}

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* holder = static_cast<std::weak_ptr<AppWindow::State>*>(data);
  auto state = holder->lock();
  if (g_object_get_data(G_OBJECT(widget), kCloseConfirmedKey) || !state || !state->view ||
      !state->alive.load())
    return FALSE;
  if (state->close_probe) {
    // Asked already: a second close while the page is silent goes straight to the question.
    if (!state->close_timer) ask_close_without_page(*state);
    return TRUE;
  }
  state->close_probe = g_cancellable_new();
  state->close_timer = g_timeout_add(kCloseAnswerBoundMs, on_close_bound, state.get());
  webkit_web_view_evaluate_javascript(state->view, kCloseProbe, -1, nullptr, nullptr,
                                      state->close_probe, on_close_answer,
                                      new CloseProbe{state, state->close_probe});
  return TRUE;
}

}  // namespace

void close_confirmed(GtkWindow* window) {
  if (!window) return;
  g_object_set_data(G_OBJECT(window), kCloseConfirmedKey, GINT_TO_POINTER(1));
  gtk_window_close(window);
}

AppConfig build_app_config() {
  AppConfig config;
  config.assets = std::make_shared<const AssetCatalog>(AssetCatalog::embedded());
  if (!config.assets->resolve("/"))
    throw std::runtime_error("the embedded front end has no index.html");
#ifndef NDEBUG
  if (const char* dev = std::getenv("QUORVANE_DEV_SERVER"); dev && *dev) {
    config.dev_server_origin = "http://localhost:1420";
    config.start_url = config.dev_server_origin + "/";
  }
#endif
  return config;
}

AppWindow::AppWindow(GtkApplication* app, const AppConfig& config, CommandBridge& bridge)
    : state_(std::make_shared<State>()) {
  state_->bridge = &bridge;
  state_->pool = std::make_unique<runtime::BlockingPool>(std::chrono::seconds(5), 2);
  // Long messages are read off the main thread, so that other calls go on meanwhile.
  bridge.set_threads(
      [](std::function<void()> job) {
        g_main_context_invoke(nullptr, run_on_main, new std::function<void()>(std::move(job)));
      },
      [pool = state_->pool.get()](std::function<void()> job) { pool->post(std::move(job)); });
  state_->assets = config.assets;
  state_->dev_origin = config.dev_server_origin;

  WebKitWebContext* context = new_web_context();
  // Secure: crypto.randomUUID and the clipboard need a secure context. CORS-enabled: module
  // scripts with the crossorigin attribute load from it.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(context, "app", on_app_request, state_.get(), nullptr);
  if (std::string dir = page_extension_dir(); !dir.empty()) {
    webkit_web_context_set_web_extensions_directory(context, dir.c_str());
  } else {
    log::get("platform.window")
        ->warn("no page extension beside the executable: large answers go to the page as text");
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* probe = std::getenv("QUORVANE_GRID_PROBE");
  for (const char* source :
       {kOpenerScript, kAlertScript, probe && *probe ? kGridProbeScript : ""}) {
    if (!*source) continue;
    WebKitUserScript* script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  auto* handler_state = new std::shared_ptr<State>(state_);
  g_signal_connect_data(
      content, "script-message-with-reply-received::quorvane", G_CALLBACK(on_script_message),
      handler_state, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<State>*>(p); },
      GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (gl_is_software()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    log::get("platform.window")
        ->info("software GL: the page is drawn without hardware acceleration");
  }
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif

  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                              content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_object_unref(context);  // the view holds it
  state_->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state_.get());
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   state_.get());
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_page_message), state_.get());

  window_ = GTK_WINDOW(gtk_application_window_new(app));
  state_->window = window_;
  gtk_widget_set_name(GTK_WIDGET(window_), "main");
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(qv_window_icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, 32,
                                             32, 32 * 4, nullptr, nullptr);
  gtk_window_set_icon(window_, icon);
  g_object_unref(icon);

  // A closed window ends the page: answers still on their way are dropped.
  std::weak_ptr<State> weak = state_;
  g_signal_connect_data(
      view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
        if (auto s = static_cast<std::weak_ptr<State>*>(p)->lock()) {
          s->alive = false;
          s->view = nullptr;
        }
      }),
      new std::weak_ptr<State>(weak),
      [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<State>*>(p); },
      GConnectFlags(0));

  g_signal_connect_data(
      window_, "delete-event", G_CALLBACK(on_delete_event), new std::weak_ptr<State>(weak),
      [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<State>*>(p); },
      GConnectFlags(0));

  state_->ended_bar = gtk_info_bar_new_with_buttons("Reload", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_info_bar_set_message_type(GTK_INFO_BAR(state_->ended_bar), GTK_MESSAGE_ERROR);
  state_->ended_label = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(state_->ended_label), TRUE);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(state_->ended_bar))),
                    state_->ended_label);
  g_signal_connect(state_->ended_bar, "response", G_CALLBACK(on_ended_bar_response), state_.get());
  gtk_widget_set_no_show_all(state_->ended_bar, TRUE);
  gtk_widget_show(state_->ended_label);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), state_->ended_bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), column);
  webkit_web_view_load_uri(state_->view, config.start_url.c_str());
  log::get("platform.window")->debug("the window is made and its page requested");
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

AppWindow::~AppWindow() {
  state_->alive = false;
  end_close_probe(*state_);
}

}  // namespace quorvane::platform
