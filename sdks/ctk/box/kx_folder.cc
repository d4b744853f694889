/*
 * The folder thread (kx_folder.h). Work in progress.
 */
#include "kx_folder.h"

namespace kx {

void folderThread(folderCtx *start) { (void)start; }

}  // namespace kx
