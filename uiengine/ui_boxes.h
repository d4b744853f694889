/*
 * Resource boxes: named, read-only sets of files packed into the program at
 * build time. The CMake function vx_add_resource_box(<box> <folder>)
 * (cmake/ResourceBox.cmake) packs every file under <folder> into a GResource
 * and makes the object library vxbox_<box>; a program that links it has the
 * box registered under its name before main runs. Files keep their paths
 * relative to the folder ("/" between folders).
 *
 * The windows read boxes through the app scheme, app://<box>/<path>; these
 * functions give the same bytes to the host (the page utilities, tests).
 * Nothing here ever reads a file of the disk. Any thread.
 */
#ifndef VX_APPS_UIENGINE_UI_BOXES_H
#define VX_APPS_UIENGINE_UI_BOXES_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

/* True when a box of that name is registered. */
bool HasBox(std::string_view box);
/* The names of the registered boxes, sorted. */
std::vector<std::string> BoxNames();
/* The content of <path> in <box>, or nullopt when the box or the file is
 * missing or the path is not a plain relative path (empty, ".", ".."
 * segments, a leading "/" or a "\" are refused). */
std::optional<std::string> ReadBoxFile(std::string_view box, std::string_view path);
/* The MIME type the app scheme serves a file of this name with (by its
 * extension; "application/octet-stream" when unknown). */
std::string MimeTypeOf(std::string_view path);

}  // namespace ui

#endif
