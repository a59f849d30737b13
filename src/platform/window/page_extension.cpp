// The page's half of the window's hand-over of large answers, loaded by WebKit into the page's
// web process. The window writes a long answer into a shared-memory file and sends its
// descriptor here ("answer": id and size); its bytes are read, on a thread of their own, into one
// Uint8Array of the page, so that they never pass through a string or WebKit's messaging. The
// page, told the id in the command's reply, takes them with `quorvanePage.take(id, done)`.
// `quorvanePage.release(bytes)` gives such an array's memory back at once, once the page has let
// go of it (it then reads as zeros), and `quorvanePage.collect()` has the engine collect all that
// is garbage as soon as the page's current task has ended.
// Main thread only, except the reading of the bytes.
//
// Built without the project's options or sanitizers: it lives in WebKit's own process.
#include <JavaScriptCore/JavaScript.h>
#include <dlfcn.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>

namespace {

// One answer on its way to the page.
struct Answer {
  JSCValue* bytes = nullptr;  // the Uint8Array being filled, then filled
  JSCValue* done = nullptr;   // the page's callback, once it asked
  bool read = false;          // reading ended (bytes is null when it failed)
  bool orphaned = false;      // its document went while it was being read
};

std::map<std::string, Answer>& answers() {
  static std::map<std::string, Answer> table;
  return table;
}

// The main frame's contexts (for the arrays, for collect()); renewed whenever a new document
// starts.
JSCContext* page_js = nullptr;
JSGlobalContextRef page_context = nullptr;

void forget(Answer& a) {
  if (a.bytes) g_object_unref(a.bytes);
  if (a.done) g_object_unref(a.done);
  a.bytes = a.done = nullptr;
}

// Calls the page back once both the bytes and its callback are there.
void settle(const std::string& id) {
  auto it = answers().find(id);
  if (it == answers().end() || !it->second.read || !it->second.done) return;
  Answer a = it->second;
  answers().erase(it);
  JSCValue* given = a.bytes ? JSC_VALUE(g_object_ref(a.bytes))
                            : jsc_value_new_null(jsc_value_get_context(a.done));
  JSCValue* result = jsc_value_function_call(a.done, JSC_TYPE_VALUE, given, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(given);
  forget(a);
}

struct Reading {
  std::string id;
  int fd;
  guint8* target;
  gsize size;
};

void read_bytes(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* r = static_cast<Reading*>(data);
  gsize done = 0;
  while (done < r->size) {
    ssize_t n = pread(r->fd, r->target + done, r->size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<gsize>(n);
  }
  g_task_return_boolean(task, done == r->size);
}

void bytes_read(GObject*, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Reading*>(data);
  const bool whole = g_task_propagate_boolean(G_TASK(result), nullptr);
  close(r->fd);
  auto it = answers().find(r->id);
  if (it != answers().end() && it->second.orphaned) {
    forget(it->second);
    answers().erase(it);
  } else if (it != answers().end()) {
    it->second.read = true;
    if (!whole) {
      g_printerr("quorvane page: an answer could not be read whole\n");
      g_object_unref(it->second.bytes);
      it->second.bytes = nullptr;
    }
    settle(r->id);
  }
  delete r;
}

gboolean on_user_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "answer") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(st)")) || !fds ||
      g_unix_fd_list_get_length(fds) != 1)
    return TRUE;
  const char* id = nullptr;
  guint64 size = 0;
  g_variant_get(params, "(&st)", &id, &size);
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return TRUE;
  if (!page_js) {
    close(fd);
    return TRUE;
  }
  Answer& a = answers()[id];
  JSCContext* context = page_js;
  a.bytes = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  gsize length = 0;
  guint8* target = a.bytes && jsc_value_is_typed_array(a.bytes)
                       ? static_cast<guint8*>(jsc_value_typed_array_get_data(a.bytes, &length))
                       : nullptr;
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  if (!target || length != size) {
    // No room for it: the page is told, and the command fails instead of waiting.
    close(fd);
    if (a.bytes) g_object_unref(a.bytes);
    a.bytes = nullptr;
    a.read = true;
    settle(id);
    return TRUE;
  }
  // The array is kept alive by `a.bytes` and its memory never moves; nothing else touches it
  // until the reading has ended.
  auto* reading = new Reading{id, fd, target, size};
  GTask* task = g_task_new(nullptr, nullptr, bytes_read, reading);
  g_task_set_task_data(task, reading, nullptr);
  g_task_run_in_thread(task, read_bytes);
  g_object_unref(task);
  return TRUE;
}

void take(const char* id, JSCValue* done, gpointer) {
  if (!id || !done || !jsc_value_is_function(done)) return;
  Answer& a = answers()[id];
  if (a.done) g_object_unref(a.done);
  a.done = JSC_VALUE(g_object_ref(done));
  settle(id);
}

// The engine cannot detach an array whose bytes native code was given, so its memory would only
// come back when the collector gets to it; its whole pages are handed back to the system instead,
// which leaves them reading as zeros.
void release(JSCValue* array, gpointer) {
  if (!array || !jsc_value_is_typed_array(array)) return;
  gsize length = 0;
  auto* data = static_cast<guint8*>(jsc_value_typed_array_get_data(array, &length));
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t start = (at + page - 1) & ~(page - 1);
  const uintptr_t end = (at + length) & ~(page - 1);
  if (data && end > start) madvise(data + (start - at), end - start, MADV_DONTNEED);
}

// A full collection, once the page's current task has ended, whenever the page has let go of a
// large answer. The engine's own schedule lets garbage pile up: after a full collection it waits
// until the heap has grown by a share of what was live then, and one taken while an answer was
// read or an export written found hundreds of megabytes live, so that the garbage of the next
// ones grew the heap to gigabytes. The allocator hands such a heap back to the system and takes
// it again in 16 KB pages, each a mapping of its own, and at the system's limit of mappings per
// process (vm.max_map_count, 65,530) the next thread or buffer of the web process cannot be made
// and the process ends. JSGarbageCollect alone only hints at a collection; the engine's call for
// a synchronous one is used where it is exported.
using FullCollection = void (*)(JSContextRef);
guint pending_collection = 0;

gboolean collect_now(gpointer) {
  pending_collection = 0;
  static const auto full = reinterpret_cast<FullCollection>(
      dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  if (page_context) (full ? full : JSGarbageCollect)(page_context);
  return G_SOURCE_REMOVE;
}

void collect(gpointer) {
  if (!pending_collection) pending_collection = g_idle_add(collect_now, nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  // A new document: what the last one did not take is dropped; bytes still being read stay
  // alive until their reading ends.
  for (auto it = answers().begin(); it != answers().end();) {
    Answer& a = it->second;
    if (a.bytes && !a.read) {
      if (a.done) g_object_unref(a.done);
      a.done = nullptr;
      a.orphaned = true;
      ++it;
    } else {
      forget(a);
      it = answers().erase(it);
    }
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  page_context = webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (page_js) g_object_unref(page_js);
  page_js = JSC_CONTEXT(g_object_ref(context));
  JSCValue* api = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* take_fn = jsc_value_new_function(context, "take", G_CALLBACK(take), nullptr, nullptr,
                                             G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE);
  JSCValue* release_fn = jsc_value_new_function(context, "release", G_CALLBACK(release), nullptr,
                                                nullptr, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  JSCValue* collect_fn = jsc_value_new_function(context, "collect", G_CALLBACK(collect), nullptr,
                                                nullptr, G_TYPE_NONE, 0);
  jsc_value_object_set_property(api, "take", take_fn);
  jsc_value_object_set_property(api, "release", release_fn);
  jsc_value_object_set_property(api, "collect", collect_fn);
  g_object_unref(release_fn);
  jsc_context_set_value(context, "quorvanePage", api);
  g_object_unref(take_fn);
  g_object_unref(collect_fn);
  g_object_unref(api);
  g_object_unref(context);
  // The window sends large answers here only once it has heard that this document can take them.
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("page-ready", nullptr),
                                       nullptr, nullptr, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
