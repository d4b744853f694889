/*
 * The folder thread: one run compares one folder of one box, on disk, with
 * the folder's rows in the database and hands every local difference (new
 * entries, new versions, deletions, permission changes) to posting.
 * (Work in progress: the run follows.)
 */
#ifndef KX_FOLDER_H
#define KX_FOLDER_H

namespace kx {

struct folderCtx;

/* The body of a "folder-" thread; `start` is its start record, owned and
 * freed by the thread. */
void folderThread(folderCtx *start);

}  // namespace kx

#endif
