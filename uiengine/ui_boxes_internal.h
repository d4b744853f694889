/*
 * The engine's own access to box files: the GResource bytes without a copy,
 * for the app scheme. Not for use outside the engine.
 */
#ifndef VX_APPS_UIENGINE_UI_BOXES_INTERNAL_H
#define VX_APPS_UIENGINE_UI_BOXES_INTERNAL_H

#include <glib.h>

#include <string_view>

namespace ui {

/* The bytes of <path> in <box> (the caller unrefs them), or null under the
 * rules of ReadBoxFile. */
GBytes *LookupBoxFile(std::string_view box, std::string_view path);

}  // namespace ui

#endif
