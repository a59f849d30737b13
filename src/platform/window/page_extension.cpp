// The page's half of the window's hand-over of large answers, loaded by WebKit into the page's
// web process. The window writes a long answer into a shared-memory file and sends its
// descriptor here ("answer": id, the answer's offset in the file and its size, and for an answer
// written as its rows arrived where its rows begin in it and the file's offset and count of its
// rows' ends); its bytes are read, on threads of their own, into one Uint8Array of the page (the
// ends into a Uint32Array), so that they never pass through a string or WebKit's messaging. The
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

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <string>

namespace {

// One answer on its way to the page.
struct Answer {
  JSCValue* bytes = nullptr;  // the Uint8Array being filled, then filled
  JSCValue* ends = nullptr;   // the Uint32Array of its rows' ends, when the window sent them
  double rows_at = 0;         // where in the answer the rows those ends count from begin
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
  for (JSCValue** v : {&a.bytes, &a.ends, &a.done}) {
    if (*v) g_object_unref(*v);
    *v = nullptr;
  }
}

// Calls the page back once both the bytes and its callback are there: done(bytes, ends, rowsAt),
// bytes and ends null when they are not there.
void settle(const std::string& id) {
  auto it = answers().find(id);
  if (it == answers().end() || !it->second.read || !it->second.done) return;
  Answer a = it->second;
  answers().erase(it);
  JSCContext* context = jsc_value_get_context(a.done);
  JSCValue* bytes = a.bytes ? JSC_VALUE(g_object_ref(a.bytes)) : jsc_value_new_null(context);
  JSCValue* ends =
      a.bytes && a.ends ? JSC_VALUE(g_object_ref(a.ends)) : jsc_value_new_null(context);
  JSCValue* result = jsc_value_function_call(a.done, JSC_TYPE_VALUE, bytes, JSC_TYPE_VALUE, ends,
                                             G_TYPE_DOUBLE, a.rows_at, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(bytes);
  g_object_unref(ends);
  forget(a);
}

// The reading of one answer's bytes (and its rows' ends), in pieces on threads of their own: the
// copy and the faulting in of the array's pages go on side by side.
struct Reading {
  std::string id;
  int fd;
  int pieces = 0;  // still being read
  bool whole = true;
};

struct Piece {
  Reading* reading;
  guint64 from;  // in the file
  guint8* target;
  gsize size;
};

// Pieces of at least this size, at most this many.
constexpr gsize kPieceBytes = gsize{32} << 20;
constexpr gsize kMostPieces = 4;

void read_piece(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* p = static_cast<Piece*>(data);
  gsize done = 0;
  while (done < p->size) {
    ssize_t n =
        pread(p->reading->fd, p->target + done, p->size - done, static_cast<off_t>(p->from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<gsize>(n);
  }
  g_task_return_boolean(task, done == p->size);
}

void piece_read(GObject*, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Piece*>(data);
  Reading* r = p->reading;
  delete p;
  if (!g_task_propagate_boolean(G_TASK(result), nullptr)) r->whole = false;
  if (--r->pieces > 0) return;
  close(r->fd);
  auto it = answers().find(r->id);
  if (it != answers().end() && it->second.orphaned) {
    forget(it->second);
    answers().erase(it);
  } else if (it != answers().end()) {
    it->second.read = true;
    if (!r->whole) {
      g_printerr("quorvane page: an answer could not be read whole\n");
      for (JSCValue** v : {&it->second.bytes, &it->second.ends}) {
        if (*v) g_object_unref(*v);
        *v = nullptr;
      }
    }
    settle(r->id);
  }
  delete r;
}

void read_in_pieces(Reading* r, guint64 from, guint8* target, gsize size, gsize pieces) {
  const gsize step = (size + pieces - 1) / pieces;
  for (gsize at = 0; at < size; at += step) {
    auto* piece = new Piece{r, from + at, target + at, std::min(step, size - at)};
    ++r->pieces;
    GTask* task = g_task_new(nullptr, nullptr, piece_read, piece);
    g_task_set_task_data(task, piece, nullptr);
    g_task_run_in_thread(task, read_piece);
    g_object_unref(task);
  }
}

// A typed array of `length` elements and its bytes; nullptr when the engine has no room.
guint8* new_array(JSCContext* context, JSCTypedArrayType type, gsize length, JSCValue** array) {
  *array = jsc_value_new_typed_array(context, type, length);
  gsize elements = 0;
  guint8* data = *array && jsc_value_is_typed_array(*array)
                     ? static_cast<guint8*>(jsc_value_typed_array_get_data(*array, &elements))
                     : nullptr;
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  if (data && elements == length) return data;
  if (*array) g_object_unref(*array);
  *array = nullptr;
  return nullptr;
}

gboolean on_user_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "answer") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sttttt)")) || !fds ||
      g_unix_fd_list_get_length(fds) != 1)
    return TRUE;
  const char* id = nullptr;
  guint64 offset = 0, size = 0, rows_at = 0, ends_at = 0, ends = 0;
  g_variant_get(params, "(&sttttt)", &id, &offset, &size, &rows_at, &ends_at, &ends);
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return TRUE;
  if (!page_js) {
    close(fd);
    return TRUE;
  }
  Answer& a = answers()[id];
  guint8* target = new_array(page_js, JSC_TYPED_ARRAY_UINT8, size, &a.bytes);
  if (!target) {
    // No room for it: the page is told, and the command fails instead of waiting.
    close(fd);
    a.read = true;
    settle(id);
    return TRUE;
  }
  // Without room for the ends the page reads through the rows instead.
  guint8* ends_target = ends ? new_array(page_js, JSC_TYPED_ARRAY_UINT32, ends, &a.ends) : nullptr;
  a.rows_at = static_cast<double>(rows_at);
  // The arrays are kept alive by `a` and their memory never moves; nothing else touches them
  // until the reading has ended.
  auto* reading = new Reading{id, fd};
  const gsize pieces = std::min(kMostPieces, std::max<gsize>(1, size / kPieceBytes));
  read_in_pieces(reading, offset, target, size, pieces);
  if (ends_target) read_in_pieces(reading, ends_at, ends_target, ends * sizeof(guint32), 1);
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
