/*
 * What the instance knows of its providers and its user (a part of the
 * engine instance, kx_record.h): the provider versions the toolkit noted,
 * the user's registered addresses, the boxes' runs of credential refusals
 * and the handlers of the box endpoint's failure statuses (kx_proto.h), and
 * the secrets due to leave the log cleaner.
 */
#ifndef KX_INST_PROVIDER_H
#define KX_INST_PROVIDER_H

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vu_base.h"

namespace kx {

struct BoxErrorHandlers;

/* A box's run of consecutive credential refusals by its provider
 * (kx_proto.h handleBoxError): how many, the engine seconds of the
 * first and the latest, the provider's URL; whether the box is held (the
 * user was warned, its requests pause until nextProbe) or being removed. */
struct CredentialRefusals {
  int32_t count = 0;
  sec_t first = 0, last = 0;
  std::string urlSl;
  bool held = false;
  bool removing = false;
  sec_t nextProbe = 0;
};

struct EngineProvider {
  /* Provider versions noted by the toolkit, under versionMutex. */
  std::mutex versionMutex;
  std::map<std::string, std::string> providerVersions;

  /* The user's registered addresses, lower case (kx_emails.h): the list,
   * the second until which it is fresh and the list joined by ",", renewed
   * and read under emailMux. */
  std::mutex emailMux;
  std::vector<std::string> emails;
  sec_t emailExp = 0;
  std::string emailstr;

  /* Runs of credential refusals by box uid, under refusalMux; a run ends
   * with the box's next other answer. */
  std::mutex refusalMux;
  std::map<std::string, CredentialRefusals> refusals;
  /* What a failure status of the box endpoint does (kx_proto.h
   * BoxErrorHandlers): the box module's static table, set when the
   * instance is made, before any other thread sees it (kx_boxerrors.h
   * installBoxErrors). */
  const BoxErrorHandlers *boxErrors = nullptr;

  /* Secrets whose removal from the log cleaner is due at a time, under
   * cleanMux (the push thread's cleaner prunes it). */
  std::mutex cleanMux;
  std::map<std::string, sec_t> cleanTable;
};

}  // namespace kx

#endif
