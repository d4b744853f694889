/*
 * The box side of the box endpoint's failure statuses: what a refused,
 * full, gone or outdated answer does to the box and the host, and the runs
 * of credential refusals that decide whether a box is removed, held or
 * left alone (kx_proto.h handleBoxError says what each code does). The
 * protocol client reports a failure through its handler table
 * (kx_proto.h BoxErrorHandlers); installBoxErrors sets this module's there.
 */
#ifndef KX_BOXERRORS_H
#define KX_BOXERRORS_H

#include <stdint.h>

#include "kx_boxes.h"

struct settings;

namespace kx {

/* Sets this module's table as the protocol's box-error handlers. Every
 * instance calls it at creation; the table is process-wide and the same
 * for every instance. */
void installBoxErrors();

/* Drops the invitation entry of a box the user no longer may use, on the
 * provider (the member module provides it). Process-wide: set once before
 * instances are made. The default is kx_boxops.h deleteBoxInviteOf; NULL
 * skips the deletion. */
using BoxInviteDeleter = int32_t (*)(settings *ctx, const boxCreds *box);
void setBoxInviteDeleter(BoxInviteDeleter deleter);

}  // namespace kx

#endif
