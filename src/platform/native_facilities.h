#pragma once
// The window layer's own operations beside the command table: native dialogs, the opener and
// closing the window. The window implements them with GTK; the test host answers dialogs from
// a queue.
//
// Called on the main thread; each `done` is called exactly once, on the main thread.

#include <functional>

#include "json/json.h"

namespace quorvane::platform {

class NativeFacilities {
 public:
  using Done = std::function<void(Json result)>;
  virtual ~NativeFacilities() = default;

  // options {multiple, title, defaultPath, filters: [{name, extensions}]}: the chosen path
  // (a list when multiple), null when cancelled.
  virtual void open_dialog(const Json& options, Done done) = 0;
  // options {title, defaultPath, filters}: the chosen path, null when cancelled.
  virtual void save_dialog(const Json& options, Done done) = 0;
  // Shows `text`; answers null at once, without waiting for the user.
  virtual void message_dialog(const std::string& text, Done done) = 0;
  // Hands an http(s), mailto: or tel: URL to the system's default handler; answers true when
  // it was handed on.
  virtual void open_url(const std::string& url, Done done) = 0;
  // Closes the window without asking the page again (the page asked the user already);
  // answers true before the window goes.
  virtual void close_window(Done done) = 0;
};

// True for an absolute http: or https: URL, or a mailto: or tel: address with something after
// the scheme; the only ones the opener hands on.
bool is_openable_url(std::string_view url);

}  // namespace quorvane::platform
