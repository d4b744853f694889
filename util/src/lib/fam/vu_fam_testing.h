/*
 * For tests of the folder monitor: the change stream under a monitor, so that
 * a test can hold its reader back as a machine too loaded to keep up would.
 */
#ifndef VU_FAM_TESTING_H
#define VU_FAM_TESTING_H

#include "fam/linux/fam_linux.h"
#include "fam/vu_fam.h"

namespace vu::fam {

/* The monitor's stream; nullptr for NULL. */
FsEventStream *monitorStream(vuFamCtx monitor);

}  // namespace vu::fam

#endif
