/*
 * Resource boxes over GResource: a box is the resource folder /vxbox/<box>/
 * made by vx_add_resource_box; nothing here looks at the disk.
 */
#include "ui_boxes.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>

#include "ui_boxes_internal.h"
#include "vu_file.h"

namespace ui {
namespace {

constexpr std::string_view kRoot = "/vxbox/";

/* A plain relative path: no empty, "." or ".." segment, no backslash, no
 * NUL. GResource would resolve none of them against the disk, but a path
 * like "a/../b" must not reach another file than it names. */
bool PlainPath(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") {
      return false;
    }
    if (end == std::string_view::npos) {
      return true;
    }
    start = end + 1;
  }
}

bool PlainBox(std::string_view box) { return !box.empty() && box.find('/') == std::string_view::npos && PlainPath(box); }

}  // namespace

GBytes *LookupBoxFile(std::string_view box, std::string_view path) {
  if (!PlainBox(box) || !PlainPath(path)) {
    return nullptr;
  }
  std::string full = std::string(kRoot) + std::string(box) + "/" + std::string(path);
  return g_resources_lookup_data(full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

bool HasBox(std::string_view box) {
  if (!PlainBox(box)) {
    return false;
  }
  std::string full = std::string(kRoot) + std::string(box) + "/";
  // A folder of a GResource has no info of its own; it exists when it has
  // children.
  char **children = g_resources_enumerate_children(full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  bool found = children != nullptr;
  g_strfreev(children);
  return found;
}

std::vector<std::string> BoxNames() {
  std::vector<std::string> names;
  char **children = g_resources_enumerate_children(std::string(kRoot).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (children != nullptr) {
    for (char **c = children; *c != nullptr; ++c) {
      std::string name = *c;
      if (!name.empty() && name.back() == '/') {
        name.pop_back();
      }
      names.push_back(std::move(name));
    }
    g_strfreev(children);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<std::string> ReadBoxFile(std::string_view box, std::string_view path) {
  GBytes *bytes = LookupBoxFile(box, path);
  if (bytes == nullptr) {
    return std::nullopt;
  }
  gsize size = 0;
  const char *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
  std::string content(data == nullptr ? "" : data, data == nullptr ? 0 : size);
  g_bytes_unref(bytes);
  return content;
}

std::string MimeTypeOf(std::string_view path) {
  static const struct {
    std::string_view ext, type;
  } kTypes[] = {
      {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},          {"json", "application/json"},
      {"svg", "image/svg+xml"},    {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},         {"ico", "image/x-icon"},
      {"webp", "image/webp"},      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},         {"txt", "text/plain"},        {"xml", "application/xml"},
  };
  std::string_view name = vu::nameOf(path);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
    for (const auto &t : kTypes) {
      if (t.ext == ext) {
        return std::string(t.type);
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace ui
