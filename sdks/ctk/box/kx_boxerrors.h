/*
 * The box side of the box endpoint's failure statuses: what a refused,
 * full, gone or outdated answer does to the box and the host, and the runs
 * of credential refusals that decide whether a box is removed, held or
 * left alone (kx_proto.h handleBoxError says what each code does). The
 * protocol client reports a failure through the instance's handler table
 * (kx_proto.h BoxErrorHandlers); installBoxErrors sets this module's there.
 */
#ifndef KX_BOXERRORS_H
#define KX_BOXERRORS_H

#include <stdint.h>

#include "kx_boxes.h"

struct settings;

namespace kx {

/* Sets this module's table (static, the same for every instance) as the
 * box-error handlers of the instance `ctx`; kxNewInstance calls it once
 * per instance, before any other thread sees the instance. */
void installBoxErrors(settings *ctx);

/* Drops the invitation entry of a box the user no longer may use, on the
 * provider (the member module provides it). Process-wide: set once before
 * instances are made. The default is kx_boxops.h deleteBoxInviteOf; NULL
 * skips the deletion. */
using BoxInviteDeleter = int32_t (*)(settings *ctx, const boxCreds *box);
void setBoxInviteDeleter(BoxInviteDeleter deleter);

}  // namespace kx

#endif
