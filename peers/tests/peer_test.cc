// The network test harness itself: the test server over HTTP and HTTPS, its
// statistics and fault switches, the certificates, tinyproxy with and without
// Basic authentication, and pactester on the served PAC scripts.
#include "peer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "eventually.h"

namespace vxpeers {
namespace {

using namespace std::chrono_literals;

// A libcurl handle kept across requests, so its connection can be reused.
class Client {
 public:
  // Sets what stays the same for the handle's whole life. libcurl keeps options between transfers,
  // so each Perform only has to change the address and the target of the body.
  Client() : curl_(curl_easy_init()) {
    // Keeps libcurl from using signals for its timeouts, which do not go well with a process that
    // has several threads.
    curl_easy_setopt(curl_.get(), CURLOPT_NOSIGNAL, 1L);
    // An upper limit of 15 seconds, so that a server that hangs fails the test instead of blocking
    // it.
    curl_easy_setopt(curl_.get(), CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(curl_.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, Collect);
  }
  CURL* get() { return curl_.get(); }

  // Performs the handle's current request; the body lands in `body`.
  CURLcode Perform(const std::string& url, std::string* body = nullptr, long* status = nullptr) {
    // Collect needs a string to write to even when the caller does not want the body. The target
    // is set anew on each call, since the one before may have been a local like this.
    std::string sink;
    curl_easy_setopt(curl_.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEDATA, body ? body : &sink);
    CURLcode rc = curl_easy_perform(curl_.get());
    if (status) curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, status);
    return rc;
  }

  CURLcode Get(const std::string& url, std::string* body = nullptr, long* status = nullptr) {
    // Also undoes an earlier form post on the same handle, which would otherwise keep its method.
    curl_easy_setopt(curl_.get(), CURLOPT_HTTPGET, 1L);
    return Perform(url, body, status);
  }

 private:
  // Static because libcurl calls it through a plain C function pointer, with the target string as
  // `user`. Returning anything but the full size would make libcurl abort the transfer with a
  // write error.
  static size_t Collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }
  struct Deleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  // Cleaning up the handle also closes the connections it kept, so a Client's connection lives no
  // longer than the Client.
  std::unique_ptr<CURL, Deleter> curl_;
};

// Frees a form with all its parts. The form must outlive the transfers that send it, so the tests
// keep it in a local declared after the Client.
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// An encoder of its own, so that the server's Base64 is checked against something other than
// itself.
std::string Base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter for bytes from 0x80 up, which a signed char would extend with one bits. The
    // bytes ff 00 0d give 0xff000d, the indices 63, 48, 0 and 13, and so "/wAN".
    unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  // One or two bytes may be left over, filled up with zero bits and padded with '='. A single 'h'
  // (0x68) gives the indices 26 and 0, so "aA==". Lengths divisible by three, zero included, skip
  // both branches.
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// A file under the build folder that is removed again with the object.
class TempFile {
 public:
  TempFile(const std::string& stem, std::string_view content) {
    auto dir = std::filesystem::path(BuildDir()) / "peers-run";
    std::filesystem::create_directories(dir);
    // The process id keeps test processes running side by side apart. Within one process the stem
    // alone decides, so two objects alive together need different stems.
    path_ = (dir / (stem + "-" + std::to_string(getpid()))).string();
    // The stream is a temporary that is flushed and closed at the end of this statement, so other
    // programs can read the whole file as soon as the constructor returns.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Polls the server's statistics until `done` holds or two seconds pass.
template <typename Pred>
Stats StatsWhen(const HttpServer& server, Pred done) {
  Stats stats;
  vxtest::Eventually(
      [&] {
        stats = server.GetStats();
        return done(stats);
      },
      2s);
  return stats;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// --- the server over plain HTTP ---

class HttpServerTest : public ::testing::Test {
 protected:
  HttpServer server_;
};

TEST_F(HttpServerTest, EchoesWhatItReceived) {
  FetchOptions post;
  post.method = "POST";
  post.body = "hello";
  post.content_type = "text/plain";
  Reply r = Fetch(server_.url("/echo/sub?x=1&x=2"), post);
  ASSERT_EQ(r.curl_code, CURLE_OK) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // These are pieces of the server's indented JSON, matched as text, so blanks count. A header
  // stands there as a name and a value on two lines, hence the line break in the last piece.
  for (const char* part :
       {"\"method\": \"POST\"", "\"path\": \"/echo/sub\"", "\"target\": \"/echo/sub?x=1&x=2\"",
        "\"body\": \"hello\"", "\"body_length\": 5", "\"Content-Type\",\n   \"text/plain\""}) {
    EXPECT_TRUE(Contains(r.body, part)) << part << " missing in " << r.body;
  }
}

TEST_F(HttpServerTest, AnswersChosenStatusesBodiesAndHeaders) {
  Reply r = Fetch(server_.url("/status/404?body=nope"));
  EXPECT_EQ(r.curl_code, CURLE_OK);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "nope");

  r = Fetch(server_.url("/status/503"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "status 503\n");

  // The server decodes the %20 blanks. Blanks around a header value are not part of it in HTTP, so
  // only "padded" is left at the end.
  r = Fetch(server_.url("/headers?X-One=1&X-Pad=%20%20padded%20%20"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("X-One"), "1");
  EXPECT_EQ(r.Header("X-Pad"), "padded");

  // The same body once in one piece and once chunked. Byte i has the value i % 251, so 247 at 1000
  // and 54 at 299999; as 251 does not divide the usual block sizes, a lost or doubled block would
  // shift the pattern.
  for (const char* path : {"/bytes/300000", "/bytes/300000?chunked=1"}) {
    r = Fetch(server_.url(path));
    ASSERT_EQ(r.curl_code, CURLE_OK) << path;
    ASSERT_EQ(r.body.size(), 300000u) << path;
    EXPECT_EQ(static_cast<unsigned char>(r.body[1000]), 1000 % 251) << path;
    EXPECT_EQ(static_cast<unsigned char>(r.body[299999]), 299999 % 251) << path;
  }
  // r still holds the last reply of the loop, so the chunked path has to stay last there.
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");

  r = Fetch(server_.url("/no/such/path"));
  EXPECT_EQ(r.status, 404);
}

TEST_F(HttpServerTest, DropsAndDelaysFailTheTransfer) {
  FetchOptions quick;
  quick.timeout_ms = 300;
  struct Case {
    const char* path;
    CURLcode expected;
  } cases[] = {
      {"/drop", CURLE_GOT_NOTHING},
      {"/slow?ms=5000", CURLE_OPERATION_TIMEDOUT},
      {"/slow?ms=0&bytes=1000&chunk=10&interval_ms=100", CURLE_OPERATION_TIMEDOUT},
  };
  for (const auto& c : cases) {
    Reply r = Fetch(server_.url(c.path), quick);
    EXPECT_EQ(r.curl_code, c.expected) << c.path << ": " << r.error;
  }
  Reply reset = Fetch(server_.url("/drop?mode=rst"));
  // A reset may reach libcurl as a failed read or as a connection that ended without an answer,
  // depending on timing, so both codes are accepted.
  EXPECT_TRUE(reset.curl_code == CURLE_RECV_ERROR || reset.curl_code == CURLE_GOT_NOTHING)
      << reset.error;

  // Ten chunks 1 ms apart after a wait of 10 ms: the same switches with small values must deliver
  // the complete body.
  Reply slow = Fetch(server_.url("/slow?ms=10&bytes=100&chunk=10&interval_ms=1"));
  EXPECT_EQ(slow.curl_code, CURLE_OK);
  EXPECT_EQ(slow.body.size(), 100u);
  // Both drops count under one path because the query is not part of it, and a request is counted
  // even though it was never answered.
  EXPECT_EQ(server_.GetStats().PathCount("/drop"), 2);
}

TEST_F(HttpServerTest, ServesOtherConnectionsWhileOneIsIdle) {
  // An idle kept-alive connection and a half-sent request must not stall the
  // next client, as they would on a server with one thread.
  Client idle;
  ASSERT_EQ(idle.Get(server_.url("/echo")), CURLE_OK);
  // A bare socket, since libcurl would not stop in the middle of a request.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The blank line that ends the headers is left out, so the server has to go on waiting for the
  // rest of this request.
  const char partial[] = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // sizeof counts the closing NUL of the literal, which must not be sent.
  ASSERT_EQ(write(fd, partial, sizeof partial - 1), static_cast<ssize_t>(sizeof partial - 1));

  FetchOptions bounded;
  // A server stuck on one of the two open connections shows up as a timeout here after five
  // seconds.
  bounded.timeout_ms = 5000;
  Reply r = Fetch(server_.url("/status/200"), bounded);
  EXPECT_EQ(r.curl_code, CURLE_OK) << r.error;
  EXPECT_EQ(r.status, 200);
  close(fd);
}

TEST_F(HttpServerTest, StatsShowConnectionReuse) {
  Client a;
  // One handle for the three requests, so libcurl can send them over the same connection.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(a.Get(server_.url("/echo")), CURLE_OK);
  Stats s = server_.GetStats();
  EXPECT_EQ(s.requests, 3);
  EXPECT_EQ(s.PathCount("/echo"), 3);
  // Reading the statistics leaves no trace in them: a second handle raises the count to exactly 2
  // below, although GetStats was called in between.
  EXPECT_EQ(s.connections, 1);
  ASSERT_EQ(s.client_ports.size(), 1u);
  ASSERT_EQ(s.records.size(), 3u);
  EXPECT_EQ(s.records[0].connection, s.records[2].connection);

  Client b;
  ASSERT_EQ(b.Get(server_.url("/echo")), CURLE_OK);
  s = server_.GetStats();
  EXPECT_EQ(s.connections, 2);
  EXPECT_EQ(s.client_ports.size(), 2u);

  // ?close=1 ends the connection after its answer: the next request reconnects.
  server_.Reset();
  ASSERT_EQ(a.Get(server_.url("/echo?close=1")), CURLE_OK);
  ASSERT_EQ(a.Get(server_.url("/echo")), CURLE_OK);
  // One connection carried the request that asked for the close, the other the request after it.
  s = server_.GetStats();
  EXPECT_EQ(s.requests, 2);
  EXPECT_EQ(s.connections, 2);
}

TEST_F(HttpServerTest, RecordsTheBodyOfEveryRequest) {
  // A form post followed by a plain GET on the same handle: the records show
  // that the GET carried no body of its own.
  Client c;
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(c.get()));
  curl_mimepart* part = curl_mime_addpart(mime.get());
  curl_mime_name(part, "data");
  curl_mime_data(part, "{\"op\": \"x\"}", CURL_ZERO_TERMINATED);
  curl_easy_setopt(c.get(), CURLOPT_MIMEPOST, mime.get());
  // Perform and not Get, because Get would turn the form post back into a plain GET.
  ASSERT_EQ(c.Perform(server_.url("/echo")), CURLE_OK);
  // Takes the form off the handle before the next request, which must go out without a body.
  curl_easy_setopt(c.get(), CURLOPT_MIMEPOST, nullptr);
  ASSERT_EQ(c.Get(server_.url("/echo")), CURLE_OK);

  Stats s = server_.GetStats();
  ASSERT_EQ(s.records.size(), 2u);
  EXPECT_EQ(s.records[0].method, "POST");
  EXPECT_GT(s.records[0].body_length, 0);
  // libcurl makes up a new boundary for each form, so only the text before it can be compared.
  EXPECT_TRUE(s.records[0].content_type.starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(s.records[1].method, "GET");
  EXPECT_EQ(s.records[1].body_length, 0);
  EXPECT_EQ(s.records[1].content_type, "");
  // The SHA-256 digest of zero bytes, which confirms that nothing was received.
  EXPECT_EQ(s.records[1].body_sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A multipart body opens with its delimiter, which starts with two dashes, so this shows that
  // the form's body was kept as sent.
  EXPECT_TRUE(Contains(server_.RequestsJson(2), "\"body\": \"--"));

  server_.Reset();
  s = server_.GetStats();
  EXPECT_EQ(s.requests, 0);
  EXPECT_TRUE(s.records.empty());
}

TEST_F(HttpServerTest, ParsesMultipartFormParts) {
  // Binary file content with a line end, a fake delimiter and NUL bytes must
  // come back exactly.
  const std::string binary("\xff\x00\r\n--x\r\n\x01tail\x00", 14);
  TempFile file("upload.bin", binary);
  Client c;
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(c.get()));
  curl_mimepart* p = curl_mime_addpart(mime.get());
  curl_mime_name(p, "data");
  curl_mime_data(p, "{\"op\": \"test\", \"n\": 1}", CURL_ZERO_TERMINATED);
  p = curl_mime_addpart(mime.get());
  curl_mime_name(p, "file");
  curl_mime_type(p, "application/octet-stream");
  // libcurl reads the file during the transfer and sends its base name as the file name, so the
  // TempFile has to exist until Perform is done.
  ASSERT_EQ(curl_mime_filedata(p, file.path().c_str()), CURLE_OK);
  p = curl_mime_addpart(mime.get());
  curl_mime_name(p, "empty");
  curl_mime_data(p, "", 0);
  curl_easy_setopt(c.get(), CURLOPT_MIMEPOST, mime.get());
  std::string body;
  ASSERT_EQ(c.Perform(server_.url("/echo"), &body), CURLE_OK);

  // The position of a part's name in the reply. Comparing positions shows that the parts come back
  // in the order in which they were added.
  auto name_at = [&](const char* name) {
    return body.find(std::string("\"name\": \"") + name + "\"");
  };
  ASSERT_NE(name_at("data"), std::string::npos) << body;
  EXPECT_LT(name_at("data"), name_at("file"));
  EXPECT_LT(name_at("file"), name_at("empty"));
  // The value is itself JSON inside a JSON string, so its quotes arrive escaped with backslashes.
  EXPECT_TRUE(Contains(body, "\"value\": \"{\\\"op\\\": \\\"test\\\", \\\"n\\\": 1}\"")) << body;
  // Content that is not text comes back as Base64. Its 14 bytes make four full groups and two
  // bytes over, so 20 characters with one '=' at the end.
  EXPECT_TRUE(Contains(body, "\"value_base64\": \"" + Base64(binary) + "\"")) << body;
  EXPECT_TRUE(Contains(
      body, "\"filename\": \"" + std::filesystem::path(file.path()).filename().string() + "\""));
  EXPECT_TRUE(Contains(body, "\"content_type\": \"application/octet-stream\""));
  EXPECT_TRUE(Contains(body, "\"length\": 14"));
  EXPECT_TRUE(Contains(body, "\"length\": 0"));
  EXPECT_TRUE(Contains(body, "\"form_error\": null"));
}

TEST_F(HttpServerTest, FaultSwitchesFailDropAndClose) {
  // The switch counts down: the two next requests get the chosen status and the third is answered
  // normally again.
  server_.SetFaults(R"({"fail_next": 2, "fail_status": 502, "fail_body": "bad gateway"})");
  std::vector<long> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(Fetch(server_.url("/echo")).status);
  EXPECT_EQ(statuses, (std::vector<long>{502, 502, 200}));

  server_.SetFaults(R"({"drop_next": 1})");
  EXPECT_EQ(Fetch(server_.url("/echo")).curl_code, CURLE_GOT_NOTHING);
  EXPECT_EQ(Fetch(server_.url("/echo")).curl_code, CURLE_OK);

  // Forgets the connections of the requests above, so that the count below belongs to the handle c
  // alone.
  server_.Reset();
  server_.SetFaults(R"({"close_connections": true})");
  Client c;
  ASSERT_EQ(c.Get(server_.url("/echo")), CURLE_OK);
  ASSERT_EQ(c.Get(server_.url("/echo")), CURLE_OK);
  // The handle would have reused its connection, as the statistics test shows. Two connections
  // mean that the server closed the first one.
  EXPECT_EQ(server_.GetStats().connections, 2);

  // "[1]" is well-formed JSON but not an object of switches, so it has to be refused.
  Reply bad = server_.Control("POST", "/__control/faults", "[1]");
  EXPECT_EQ(bad.status, 400);
}

// --- the server over HTTPS ---

TEST(HttpsServerTest, TrustsTheTestCaAsFileOrFolder) {
  HttpServer server(HttpServerOptions::Tls());
  // The certificate must hold for the address as well as for the name, since libcurl checks it
  // against the host in the URL.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    FetchOptions by_file;
    by_file.ca_file = Certs().ca_file;
    Reply r = Fetch(server.url("/echo", host), by_file);
    ASSERT_EQ(r.curl_code, CURLE_OK) << host << ": " << r.error;
    EXPECT_TRUE(Contains(r.body, "\"tls\": true"));

    FetchOptions by_folder;
    by_folder.ca_dir = Certs().ca_dir;
    r = Fetch(server.url("/echo", host), by_folder);
    EXPECT_EQ(r.curl_code, CURLE_OK) << host << ": " << r.error;
  }
  // Trusting another certificate only: the server's is refused, so the
  // success above came from the test CA and not from the system's store.
  FetchOptions other;
  other.ca_file = Certs().CertFile(Cert::kSelfSigned);
  EXPECT_EQ(Fetch(server.url("/echo"), other).curl_code, CURLE_PEER_FAILED_VERIFICATION);
}

// A server certificate that must be refused, and how the refusal shows.
struct BadCertCase {
  Cert cert;
  const char* reason;    // in libcurl's error text
  bool handshake_fails;  // the chain check fails the handshake; the
                         // name check comes after a complete one
};

// gtest finds this by argument lookup and names the parameter by its reason in messages, instead
// of dumping the bytes of the struct.
void PrintTo(const BadCertCase& c, std::ostream* os) { *os << c.reason; }

class BadCertTest : public ::testing::TestWithParam<BadCertCase> {};

TEST_P(BadCertTest, IsRefusedByVerification) {
  HttpServer server(HttpServerOptions::Tls(GetParam().cert));
  FetchOptions o;
  o.ca_file = Certs().ca_file;
  Reply r = Fetch(server.url("/echo"), o);
  EXPECT_EQ(r.curl_code, CURLE_PEER_FAILED_VERIFICATION) << r.error;
  EXPECT_TRUE(Contains(r.error, GetParam().reason)) << r.error;
  if (GetParam().handshake_fails) {
    // The client can have its error before the server has counted the failed handshake, so the
    // number is waited for.
    Stats s = StatsWhen(server, [](const Stats& st) { return st.tls_failures > 0; });
    EXPECT_EQ(s.tls_failures, 1);
  }
  // No request may get through in either case, not even for the wrong name, where the handshake
  // itself was completed.
  EXPECT_EQ(server.GetStats().requests, 0);

  // The same server answers once verification is off, so it was the certificate that stopped the
  // first attempt and not a server that did not run.
  o.verify = false;
  EXPECT_EQ(Fetch(server.url("/echo"), o).status, 200);
}

// The last argument names the tests. gtest allows only letters, digits and underscores there, so
// texts like "subject name" or "self-signed" cannot be used as they are.
INSTANTIATE_TEST_SUITE_P(Certs, BadCertTest,
                         ::testing::Values(BadCertCase{Cert::kWrongName, "subject name", false},
                                           BadCertCase{Cert::kExpired, "expired", true},
                                           BadCertCase{Cert::kSelfSigned, "self-signed", true}),
                         [](const auto& info) {
                           switch (info.param.cert) {
                             case Cert::kWrongName: return std::string("WrongName");
                             case Cert::kExpired: return std::string("Expired");
                             default: return std::string("SelfSigned");
                           }
                         });

TEST(CertsTest, AreMadeOnceAndKept) {
  const TestCerts& certs = Certs();
  EXPECT_EQ(certs.dir, BuildDir() + "/testcerts");
  std::ifstream in(certs.ca_file);
  // The content is kept in memory because the second run of the tool could replace the file. New
  // certificates would have new keys and so a different text.
  std::stringstream before;
  before << in.rdbuf();
  ASSERT_TRUE(Contains(before.str(), "BEGIN CERTIFICATE"));
  for (Cert c : {Cert::kLocalhost, Cert::kWrongName, Cert::kExpired, Cert::kSelfSigned}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(certs.CertFile(c))) << certs.CertFile(c);
    EXPECT_TRUE(std::filesystem::is_regular_file(certs.KeyFile(c))) << certs.KeyFile(c);
  }
  // Running the tool again keeps the set.
  CommandResult again = RunCommand({"env", "PYTHONPATH=" + PeersDir(), "PYTHONDONTWRITEBYTECODE=1",
                                    "/usr/bin/python3", "-m", "vxpeers.certs", certs.dir});
  ASSERT_EQ(again.exit_status, 0) << again.err;
  std::ifstream in2(certs.ca_file);
  std::stringstream after;
  after << in2.rdbuf();
  EXPECT_EQ(before.str(), after.str());
}

// --- tinyproxy ---

TEST(ProxyTest, ForwardsPlainRequestsAndTunnels) {
  HttpServer plain;
  HttpServer secure(HttpServerOptions::Tls());
  HttpServer elsewhere(HttpServerOptions::Tls());
  ProxyOptions options;
  // Only this port is open for CONNECT; `elsewhere` is a server of the same kind whose port is not
  // on the list.
  options.connect_ports = {secure.port()};
  Proxy proxy(options);

  FetchOptions o;
  o.proxy = proxy.url();
  Reply r = Fetch(plain.url("/echo"), o);
  ASSERT_EQ(r.curl_code, CURLE_OK) << r.error;
  EXPECT_EQ(r.status, 200);
  // The echoed request shows the headers as the server got them, and the proxy's name among them
  // proves that the request went through it.
  EXPECT_TRUE(Contains(r.body, "tinyproxy")) << "no Via header of the proxy: " << r.body;

  // The client checks the server's certificate through the tunnel, so the connection is encrypted
  // from end to end and the proxy only passes bytes on.
  o.ca_file = Certs().ca_file;
  r = Fetch(secure.url("/echo"), o);
  ASSERT_EQ(r.curl_code, CURLE_OK) << r.error;
  // connect_status is the proxy's answer to CONNECT, status the server's answer inside the tunnel.
  EXPECT_EQ(r.connect_status, 200);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(secure.GetStats().PathCount("/echo"), 1);

  // The lines come from the proxy, which may write them after the client has its reply, so they
  // are read again until both are there.
  auto lines = proxy.RequestLines();
  vxtest::Eventually(
      [&] {
        lines = proxy.RequestLines();
        return lines.size() >= 2;
      },
      2s);
  // A plain request reaches the proxy with the full URL. For HTTPS it sees just host and port, not
  // the path.
  EXPECT_EQ(lines, (std::vector<std::string>{"GET " + plain.url("/echo") + " HTTP/1.1",
                                             "CONNECT " + secure.host_port() + " HTTP/1.1"}));

  // CONNECT only reaches the allowed ports.
  r = Fetch(elsewhere.url("/echo"), o);
  EXPECT_NE(r.curl_code, CURLE_OK);
  // The proxy itself refuses the tunnel, so the server behind it gets no request.
  EXPECT_EQ(r.connect_status, 403);
  EXPECT_EQ(elsewhere.GetStats().requests, 0);
}

TEST(ProxyTest, AsksForBasicAuthentication) {
  HttpServer plain;
  HttpServer secure(HttpServerOptions::Tls());
  ProxyOptions options;
  options.user = "tester";
  options.password = "s3cret";
  Proxy proxy(options);
  struct Case {
    const char* userpwd;
    long expected;
  } cases[] = {{"", 407}, {"tester:wrong", 401}, {"tester:s3cret", 200}};
  for (const auto& c : cases) {
    FetchOptions o;
    o.proxy = proxy.url();
    o.proxy_userpwd = c.userpwd;
    Reply r = Fetch(plain.url("/echo"), o);
    EXPECT_EQ(r.status, c.expected) << "plain, '" << c.userpwd << "'";
    if (c.expected == 407) {
      EXPECT_TRUE(Contains(r.Header("Proxy-Authenticate"), "Basic"));
    }

    o.ca_file = Certs().ca_file;
    r = Fetch(secure.url("/echo"), o);
    EXPECT_EQ(r.connect_status, c.expected) << "tunnel, '" << c.userpwd << "'";
    // A refused CONNECT is an error for libcurl, while the refused plain request above is an
    // ordinary reply with a status.
    EXPECT_EQ(r.curl_code == CURLE_OK, c.expected == 200) << r.error;
  }
  // One of the three rows has the right password, so one request reaches each server; the refused
  // ones end at the proxy.
  EXPECT_EQ(plain.GetStats().requests, 1);
  EXPECT_EQ(secure.GetStats().requests, 1);
}

// --- PAC scripts ---

TEST(PacTest, PactesterConfirmsTheServedScripts) {
  HttpServer server;
  // {{proxy}} stands where the script needs a JavaScript string, so the server has to put in the
  // value of ?proxy= with its quotes: p:1 makes the script return "PROXY p:1".
  server.PutPac("stored.pac",
                "function FindProxyForURL(url, host) { return shExpMatch(url, \"*secret*\") ? "
                "\"PROXY \" + {{proxy}} : \"DIRECT\"; }");
  struct Case {
    const char* script;  // path and query on the server
    const char* url;
    const char* answer;
  } cases[] = {
      {"/pac/direct.pac", "http://example.test/", "DIRECT"},
      {"/pac/proxy.pac?proxy=127.0.0.1:3128", "http://example.test/",
       "PROXY 127.0.0.1:3128; DIRECT"},
      {"/pac/by_host.pac?proxy=127.0.0.1:3128", "https://localhost:8443/x", "PROXY 127.0.0.1:3128"},
      {"/pac/by_host.pac?proxy=127.0.0.1:3128", "https://a.proxied.test/", "PROXY 127.0.0.1:3128"},
      {"/pac/by_host.pac?proxy=127.0.0.1:3128", "http://127.0.0.1:8080/", "DIRECT"},
      {"/pac/answer?answer=SOCKS5%20s1:1080", "http://example.test/", "SOCKS5 s1:1080"},
      {"/pac/answer.pac?answer=PROXY%20%20p:3128%22%3B", "http://example.test/",
       "PROXY  p:3128\";"},
      {"/pac/stored.pac?proxy=p:1", "http://example.test/secret/", "PROXY p:1"},
      {"/pac/stored.pac?proxy=p:1", "http://example.test/open/", "DIRECT"},
  };
  for (const auto& c : cases) {
    Reply r = Fetch(server.url(c.script));
    ASSERT_EQ(r.status, 200) << c.script << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/x-ns-proxy-autoconfig");
    // pactester reads its script from a file. The object ends with each round, so the same stem
    // can be used again.
    TempFile pac("script.pac", r.body);
    EXPECT_EQ(PacTest(pac.path(), c.url), c.answer) << c.script << " for " << c.url;
  }

  EXPECT_EQ(Fetch(server.url("/pac/proxy.pac")).status, 400);  // its ?proxy= is missing
  EXPECT_EQ(Fetch(server.url("/pac/none.pac")).status, 404);
  // The broken script is served like the others; the failure only shows when pactester runs it,
  // and PacTest reports that as an exception.
  Reply broken = Fetch(server.url("/pac/broken.pac"));
  ASSERT_EQ(broken.status, 200);
  TempFile pac("broken.pac", broken.body);
  EXPECT_THROW(PacTest(pac.path(), "http://example.test/"), std::runtime_error);
}

// --- peer processes ---

TEST(PeerProcessTest, StopEndsThePeers) {
  HttpServer server;
  // Declared outside the block because the address is needed after the inner server is gone.
  std::string stopped_url;
  {
    HttpServer inner;
    stopped_url = inner.url("/echo");
    ASSERT_EQ(Fetch(stopped_url).status, 200);
  }
  // Refused right away and not timed out: nothing listens on the port once the destructor has run.
  EXPECT_EQ(Fetch(stopped_url).curl_code, CURLE_COULDNT_CONNECT);

  // Held by a pointer so that the proxy can be ended in the middle of the test while the server
  // goes on running.
  auto proxy = std::make_unique<Proxy>();
  // A copy, since the proxy that could be asked for it no longer exists when the folder is
  // checked.
  std::string dir = proxy->dir();
  FetchOptions via;
  via.proxy = proxy->url();
  ASSERT_EQ(Fetch(server.url("/echo"), via).status, 200);
  proxy.reset();
  // The server is still up, so the refused connection is the one to the proxy. Its folder must be
  // gone with it.
  EXPECT_EQ(Fetch(server.url("/echo"), via).curl_code, CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace vxpeers
