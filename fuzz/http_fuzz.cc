/*
 * The HTTP client's reading of answers, one request after another over the
 * pool. Input: up to four answers, each the raw bytes a server sends back
 * (status line, header lines, body), separated by NUL bytes. A loopback
 * server in this process gives them out in order, one per request, on
 * whichever connection asks, and keeps a connection open for the next
 * request, so that later requests reuse the connection and handle of the
 * earlier ones. Every request must end with a result code, and the header
 * items a request gives back come from its own answer: a name that is not
 * in the answer's bytes was kept from another.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_input.h"
#include "toolkit_context.h"
#include "tk_http.h"
#include "tk_pool.h"

namespace {

constexpr size_t kMostAnswers = 4;
/* How long a connection waits for the client's next request once an answer
 * went out. A client still waiting for the rest of an answer that never
 * comes sends none: the connection then closes, which ends its wait. */
constexpr int kNextRequestMs = 20;

/* The answers of the current input and the next one to give. */
struct Answers {
  std::mutex mux;
  std::vector<std::string> list;
  size_t next = 0;

  /* The next answer, or false when all went out. */
  bool take(std::string *answer) {
    std::lock_guard lock(mux);
    if (next >= list.size()) return false;
    *answer = list[next++];
    return true;
  }
};
Answers g_answers;

bool readRequest(int fd, int waitMs) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) return false;
    request.append(buf, static_cast<size_t>(got));
  }
  return true;
}

void serveConnection(int fd) {
  /* A new connection sends its request at once; a kept one only when the
   * client has read the answer before. */
  int waitMs = 2000;
  std::string answer;
  while (readRequest(fd, waitMs) && g_answers.take(&answer)) {
    size_t sent = 0;
    while (sent < answer.size()) {
      const ssize_t put = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += static_cast<size_t>(put);
    }
    waitMs = kNextRequestMs;
  }
  close(fd);
}

/* The loopback server, started once: its port. */
int serverPort() {
  static const int port = [] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      fuzz::fail("no loopback server");
    }
    std::thread([fd] {
      for (;;) {
        const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) std::thread(serveConnection, conn).detach();
      }
    }).detach();
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  return port;
}

tkctx *context() {
  static tkctx *ctx = fuzz::makeToolkitContext();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> answers = fuzz::fields(data, size, 1);
  if (answers.size() > kMostAnswers) answers.resize(kMostAnswers);
  {
    std::lock_guard lock(g_answers.mux);
    g_answers.list = answers;
    g_answers.next = 0;
  }
  tkctx *ctx = context();
  const std::string url = "http://127.0.0.1:" + std::to_string(serverPort()) + "/";
  for (size_t i = 0; i < answers.size(); ++i) {
    char *body = nullptr;
    tkKvList *headers = nullptr;
    long status = 0;
    const int32_t rc = doRequestWithHeaders(ctx, nullptr, url.c_str(), nullptr, &body, nullptr, &headers, nullptr,
                                            &status);
    free(body);
    for (const tkKvList *h = headers; h != nullptr; h = h->next) {
      /* A request whose own answer never came (the server closed the
       * connection it reused) is sent again and may take a later answer. */
      bool inAnAnswer = false;
      for (size_t j = i; j < answers.size() && !inAnAnswer; ++j) inAnAnswer = answers[j].find(h->key) != std::string::npos;
      FUZZ_CHECK(inAnAnswer, std::string("request ") + std::to_string(i) + " (rc " + std::to_string(rc) +
                                  ") gave a header named '" + h->key + "' that no answer of it holds");
    }
    if (headers != nullptr) freeKvList(headers);
  }
  /* The next input starts on a new connection. */
  cpClear();
  return 0;
}
