/*
 * Opening a downloaded installer or a web page with the desktop's default
 * application, through GIO (update.h). A local path goes as its file URI,
 * so that a name beginning with "-" never reaches a command line.
 */
#include <gio/gio.h>

#include <cstring>
#include <memory>

#include "update.h"
#include "vxec.h"

namespace vx::update {

namespace {

struct GFree {
  void operator()(void *p) const { g_free(p); }
};
struct GErrorFree {
  void operator()(GError *e) const { g_error_free(e); }
};

}  // namespace

vx::Error OpenWithDesktop(const std::string &target) {
  std::unique_ptr<char, GFree> scheme(g_uri_parse_scheme(target.c_str()));
  std::string uri = target;
  if (!scheme || std::strlen(scheme.get()) < 2) {
    GError *raw = nullptr;
    std::unique_ptr<char, GFree> fileUri(g_filename_to_uri(target.c_str(), nullptr, &raw));
    std::unique_ptr<GError, GErrorFree> err(raw);
    if (!fileUri) return vx::vxerror::New(VXEC_CANT_OPEN_FILE, err ? err->message : "not an absolute path");
    uri = fileUri.get();
  }
  GError *raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    std::unique_ptr<GError, GErrorFree> err(raw);
    return vx::vxerror::New(VXEC_CANT_OPEN_FILE, err ? err->message : "no application to open it");
  }
  return std::nullopt;
}

}  // namespace vx::update
