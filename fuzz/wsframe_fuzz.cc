/*
 * The websocket frames of the notification connection. Two kinds of input,
 * told apart by the first byte:
 *  - 'R' and then texts separated by NUL bytes: each text is sent as one
 *    message of server frames (unmasked, cut into fragments with a ping
 *    between them); decoded, the messages must come out exactly as sent,
 *    in order, up to one that is no UTF-8: it ends the connection, and of
 *    it the fragments received before are passed on as they are;
 *  - anything else: the first byte sets the size of the pieces (1 to 64
 *    bytes) in which the rest arrives, as bytes read from the socket after
 *    the handshake. They are decoded and delivered as the I/O thread does,
 *    and the messages parsed and acted upon.
 *
 * Properties beyond the round trip: no message outgrows kWsMaxMessage and
 * every object handed over is valid.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "fuzz_input.h"
#include "kx_notify.h"
#include "kx_ws.h"
#include "kx_wsio.h"
#include "notify_fixture.h"

namespace {

/* One unmasked server frame. */
std::string frame(int opcode, bool fin, const std::string &payload) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xFF);
  }
  return out + payload;
}

/* True when `text` is UTF-8 as a websocket text message must be. */
bool utf8(const std::string &text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    ++i;
    for (int k = 0; k < need; ++k, ++i) {
      if (i >= text.size()) return false;
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < lo || c > hi) return false;
      lo = 0x80;
      hi = 0xBF;
    }
  }
  return true;
}

std::deque<std::string> waiting(fuzz::Notify &n) {
  std::lock_guard lock(n.pc->qMux);
  return n.pc->wsin;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  fuzz::EngineFixture &f = fuzz::engine();
  fuzz::resetBox(f);
  std::unique_ptr<fuzz::Notify> n = fuzz::freshNotify(f);
  kx::curlWsParams *con = n->pc->con;

  if (data[0] == 'R') {
    const std::vector<std::string> texts = fuzz::fields(data + 1, size - 1, 0);
    std::string bytes;
    for (const std::string &text : texts) {
      /* Fragments of a third of the text, a ping after the first. */
      const size_t piece = text.size() / 3 + 1;
      for (size_t at = 0; at < text.size() || at == 0; at += piece) {
        const bool last = at + piece >= text.size();
        bytes += frame(at == 0 ? kx::kWsText : kx::kWsContinuation, last, text.substr(at, piece));
        if (at == 0 && !last) bytes += frame(kx::kWsPing, true, "p");
        if (text.empty()) break;
      }
    }
    FUZZ_CHECK(kx::wsFeed(con, bytes.data(), bytes.size()) == 0);
    const std::deque<std::string> got = waiting(*n);
    size_t sent = 0;
    for (const std::string &text : texts) {
      /* A message that is no UTF-8 or too long ends the connection there. */
      if (!utf8(text) || text.size() > kx::kWsMaxMessage) break;
      ++sent;
    }
    /* Of a message that ended the connection between its fragments, the
     * part received is passed on too. */
    const bool partial = got.size() == sent + 1 && sent < texts.size() &&
                         texts[sent].compare(0, got[sent].size(), got[sent]) == 0;
    FUZZ_CHECK(got.size() == sent || partial,
               std::to_string(sent) + " messages sent whole, " + std::to_string(got.size()) + " came");
    for (size_t i = 0; i < sent; ++i) {
      FUZZ_CHECK(got[i] == texts[i], fuzz::shown(texts[i]) + " came as " + fuzz::shown(got[i]));
    }
    fuzz::parseWaiting(*n);
    return 0;
  }

  const size_t piece = data[0] % 64 + 1;
  for (size_t at = 1; at < size; at += piece) {
    const size_t n2 = std::min(piece, size - at);
    FUZZ_CHECK(kx::wsFeed(con, reinterpret_cast<const char *>(data) + at, n2) == 0);
  }
  for (const std::string &message : waiting(*n)) {
    FUZZ_CHECK(message.size() <= kx::kWsMaxMessage, "a message of " + std::to_string(message.size()) + " bytes");
  }
  fuzz::parseWaiting(*n);
  return 0;
}
