/*
 * What the engine's other source files need of a window's GTK side. Not
 * for use outside the engine.
 */
#ifndef VX_APPS_UIENGINE_UI_ENGINE_INTERNAL_H
#define VX_APPS_UIENGINE_UI_ENGINE_INTERNAL_H

#include <gtk/gtk.h>

#include <memory>
#include <source_location>
#include <string>

#include "ui_engine.h"
#include "vu_printf_arg.h"

namespace ui {

class Window;

/* The engine's side of its log: printf-style lines handed to the sink the
 * App was given, each with the place that wrote its format. Shared by the
 * App and the callbacks that outlive a call (a copy of the shared pointer),
 * never changed once made. */
class EngineLog {
 public:
  EngineLog() = default;
  explicit EngineLog(LogSink sink) : sink_(std::move(sink)) {}

  /* A format text together with the place that logs it. */
  struct Format {
    Format(const char *text, std::source_location where = std::source_location::current())
        : text(text), where(where) {}
    const char *text;
    std::source_location where;
  };

  template <class... Args>
  void Verbf(Format format, const Args &...args) const {
    if (sink_) write(4, format, vu::printfArg(args)...);
  }
  template <class... Args>
  void Warnf(Format format, const Args &...args) const {
    if (sink_) write(2, format, vu::printfArg(args)...);
  }

 private:
  void write(int level, Format format, ...) const;

  LogSink sink_;
};

/* The window's GTK top-level, or null once it is closed. Main thread. */
GtkWindow *ToplevelOf(Window &window);

}  // namespace ui

#endif
