/*
 * The box engine's public interface, one header per area, gathered here for
 * the host: one engine instance per configuration folder, created with
 * kxNewInstance, started with kxStart and ended with kxStop (which also
 * frees it). The instance is the opaque handle kxbCtx; every function that
 * takes one checks it first (64 for NULL, 77 for a small integer or a record
 * of another type) and returns that code.
 *
 * The instance reports what happens through one event callback, called only
 * on the engine's "dispatch" thread, one event at a time; the text lives
 * only during the call.
 *
 * The option ids (KXB_conf_*) name the engine's settings; the provider
 * toolkit reads and writes some of them by the same ids.
 *
 * Failures take one path. A function of this interface answers a result
 * code (vxec.h); when it fails for a reason the code does not say, the
 * reason is the calling thread's error text (ytkLastError, read right
 * after the call), and kxErrorJson gives the details of a refused
 * validation. Inside, helpers answer the code, or a vu::Status (code and
 * reason, vu_status.h), and log nothing about the failure they answer; the
 * exported function settles it where the operation is decided
 * (KX_SETTLE, kx_failure.h): it sets the error text once and writes the
 * one log line. An engine thread that decides a failure of its own logs
 * it once in the same way; a reason is never logged again on the way up.
 *
 * The engine's own modules include the area headers they use, never this
 * one.
 */
#ifndef KX_ENGINE_H
#define KX_ENGINE_H

/* One header per area; each says its records, its release rules and its
 * codes. */
#include "kx_api_instance.h" /* the instance, releases, events, error details, option ids */
#include "kx_api_boxes.h"    /* options, box infos, invitations, metrics, password and mail checks */
#include "kx_boxlife.h"      /* creating, installing, subscribing and removing boxes */
#include "kx_api_files.h"    /* file and trash lists, versions, availability, restore, purge */
#include "kx_api_users.h"    /* members and REST requests */
#include "kx_history.h"      /* the activity history */
#include "kx_diag.h"         /* the diagnostics package */
#include "kx_json.h"         /* JSON forms of records and lists */

#endif
