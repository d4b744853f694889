/*
 * System helpers of the library base that hand out containers: the machine's
 * interface addresses as a list, and a command line parsed into a map.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "vu_base.h"
#include "vu_list.h"
#include "vu_log.h"
#include "vu_map.h"

namespace {

// Lets the unique_ptr in vuIpAddrs give back the whole getifaddrs chain with one call on each way
// out of the function.
struct IfaddrsDeleter {
  void operator()(struct ifaddrs *list) const { freeifaddrs(list); }
};

// Bits of `ipfilter`: 3 selects both families, 0 neither.
constexpr int32_t kIpv4 = 1;
constexpr int32_t kIpv6 = 2;

}  // namespace

// NULL means either that getifaddrs failed or that no address passed the filter, since the list is
// made only when the first address is ready.
vuList vuIpAddrs(int32_t ipfilter) {
  struct ifaddrs *raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    // Saved first, because later library calls may overwrite errno.
    const int err = errno;
    vuSetError("getifaddrs failed with %d - '%s'", err, strerror(err));
    return nullptr;
  }
  std::unique_ptr<struct ifaddrs, IfaddrsDeleter> interfaces(raw);

  vuList addresses = nullptr;
  bool failedBefore = false;
  for (const struct ifaddrs *ifa = interfaces.get(); ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs may report an interface without an address; reading its family would dereference
    // NULL.
    if (ifa->ifa_addr == nullptr) continue;
    const int family = ifa->ifa_addr->sa_family;
    const void *address = nullptr;
    if (family == AF_INET && (ipfilter & kIpv4) != 0) {
      address = &reinterpret_cast<const struct sockaddr_in *>(ifa->ifa_addr)->sin_addr;
    } else if (family == AF_INET6 && (ipfilter & kIpv6) != 0) {
      address = &reinterpret_cast<const struct sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(family, address, text, sizeof text) == nullptr) {
      const int err = errno;
      // One bad address does not end the walk: the first failure becomes the last error, later
      // ones are only logged.
      if (!failedBefore) {
        vuSetError("failed to get ip %d - '%s'", err, strerror(err));
        failedBefore = true;
      } else {
        VU_LOG(VU_LOG_WARN, "failed to get ip %d - '%s'", err, strerror(err));
      }
      continue;
    }
    if (addresses == nullptr) addresses = vuListNew(vuTypeStrDup());
    vuListAppendPtr(addresses, text);
    VU_LOG(VU_LOG_DBUG, "adding from %s: %s", ifa->ifa_name, text);
  }
  return addresses;
}

// `*parms` is written only on success. getopt keeps its position in process-wide variables, so
// calls must not overlap.
int32_t vuGetOptMap(vuMap *parms, trans_chars opts, int32_t argc, char *const argv[]) {
  if (parms == nullptr || opts == nullptr || argc <= 0 || argv == nullptr) return VXEC_PARAMETER_NOT_SET;

  /* "+" stops at the first argument that is no option (the POSIX rule);
   * ":" reports a missing argument as ':' and keeps getopt quiet. */
  const std::string optstring = std::string("+:") + opts;
  vuMap options = vuMapNew(vuTypeStrDup(), vuTypeStrDup());
  // Stays the result when argv holds no option before the first plain argument.
  int32_t result = VXEC_FILE_NOT_FOUND;
  optind = 0; /* makes getopt start over at argv[1] */
  for (int option = getopt(argc, argv, optstring.c_str()); option != -1;
       option = getopt(argc, argv, optstring.c_str())) {
    // Overrides an earlier VXEC_OK, so one bad option discards those already collected.
    if (option == '?' || option == ':') {
      result = VXEC_INVALID_PARAMETER;
      break;
    }
    const char key[2] = {static_cast<char>(option), '\0'};
    const char *spec = strchr(opts, option);
    // With opts "ab:", "-a -b x" stores "a" with NULL and "b" with "x".
    const bool takesArgument = spec != nullptr && spec[1] == ':';
    vuMapPutData(options, key, takesArgument ? optarg : nullptr, nullptr);
    result = VXEC_OK;
  }
  if (result != VXEC_OK) {
    vuMapFree(options);
    return result;
  }
  *parms = options;
  return VXEC_OK;
}
