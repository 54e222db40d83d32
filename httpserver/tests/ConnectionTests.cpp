// One HTTP exchange per connection, through real sockets on loopback: curl and Python's http.client
// as clients, and a raw socket client where the exact bytes matter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <stdexcept>

#include "httpserver/WebServerDataRequest.h"
#include "httpserver/WebServerErrorResponse.h"
#include "httpserver/WebServerFileResponse.h"
#include "httpserver/WebServerStreamedResponse.h"
#include "httpserver/tests/HTTPTestSupport.h"

using namespace httptest;

namespace {

// Answers with the request body, its content type and how it was framed.
WebServerProcessBlock echoBody() {
  // Returns a synchronous handler; the X-Request-Framing header lets a test see whether the server
  // read the body by Content-Length or by chunks, and "none" is sent back when the request carried
  // no Content-Type.
  return [](const std::shared_ptr<WebServerRequest>& request) -> std::shared_ptr<WebServerResponse> {
    // The static cast holds only because addEcho registers this handler with the
    // WebServerDataRequest class, so the server builds a data request for every request it routes
    // here.
    auto data = std::static_pointer_cast<WebServerDataRequest>(request);
    auto response = WebServerDataResponse::responseWithData(data->data(), "application/octet-stream");
    response->setValue(request->contentType().value_or("none"), "X-Request-Type");
    response->setValue(request->usesChunkedTransferEncoding() ? "chunked" : "length", "X-Request-Framing");
    return response;
  };
}

// Fixture over ServerTest: each test registers handlers on server before calling startServer, then
// talks to it over loopback with curl, Python or the raw client below.
class ConnectionTest : public ServerTest {
 protected:
  // Sends the bytes on a raw connection and reads the answer to the end.
  HTTPResponse exchange(const std::string& request, double timeout = 10.0, bool* reset = nullptr) {
    return offMain([&] {
      RawClient client(server->port());
      // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used inside a lambda
      // that returns a value; a failed connect still shows up later as a wrong status.
      EXPECT_TRUE(client.connected());
      client.send(request);
      return parseResponse(client.readAll(timeout, reset));
    });
  }

  // Registers the echo handler for POST only; tests that send other methods to this path expect
  // 501.
  void addEcho(const std::string& path = "/echo") {
    server->addHandlerForMethod("POST", path, WebServerRequestClassOf<WebServerDataRequest>(), echoBody());
  }
};

}  // namespace

TEST_F(ConnectionTest, AnswersWithTheStandardHeaders) {
  server->addHandlerForMethod("GET", "/hello", WebServerRequestClassOf<WebServerRequest>(),
                              textAnswer("hello"));
  server->addHandlerForMethod(
      "GET", "/cached", WebServerRequestClassOf<WebServerRequest>(),
      [](const std::shared_ptr<WebServerRequest>&) -> std::shared_ptr<WebServerResponse> {
        auto response = WebServerDataResponse::responseWithText("cached");
        response->setCacheControlMaxAge(3600);
        return response;
      });
  server->addHandlerForMethod(
      "GET", "/missing", WebServerRequestClassOf<WebServerRequest>(),
      [](const std::shared_ptr<WebServerRequest>&) -> std::shared_ptr<WebServerResponse> {
        auto response = WebServerErrorResponse::responseWithClientError(404, "none here");
        response->setCacheControlMaxAge(3600);
        return response;
      });
  ASSERT_TRUE(startServer({{WebServerOption_ServerName, "Quorvane Test"}}));

  auto hello = curl({url("/hello")});
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hello");
  // The server answers one exchange per connection, so every answer is expected to announce
  // Connection: Close.
  EXPECT_EQ(hello.header("Connection"), "Close");
  EXPECT_EQ(hello.header("Server"), "Quorvane Test");
  // The Date header must parse back as an RFC 822 date; the raw header is printed on failure.
  EXPECT_TRUE(WebServerDateFromRFC822(hello.header("Date"))) << hello.header("Date");
  // With no max-age set, the response is expected to say no-cache; the /cached route shows the
  // max-age form, which also adds "public".
  EXPECT_EQ(hello.header("Cache-Control"), "no-cache");
  EXPECT_EQ(hello.header("Content-Type"), "text/plain; charset=utf-8");
  // Content-Length is the byte count of "hello", 5.
  EXPECT_EQ(hello.header("Content-Length"), "5");

  EXPECT_EQ(curl({url("/cached")}).header("Cache-Control"), "max-age=3600, public");
  auto missing = curl({url("/missing")});
  EXPECT_EQ(missing.status, 404);
  // The handler set a max-age, yet the error answer is expected to carry no Cache-Control, and its
  // body holds both the status and the message.
  EXPECT_FALSE(missing.has("Cache-Control"));
  EXPECT_NE(missing.body.find("HTTP Error 404: none here"), std::string::npos);
}

TEST_F(ConnectionTest, HandlersAreAskedNewestFirst) {
  // Wraps textAnswer so that each registration answers with its own tag, showing which handler the
  // server picked.
  auto answer = [](std::string text) { return textAnswer(std::move(text)); };
  server->addDefaultHandlerForMethod("GET", WebServerRequestClassOf<WebServerRequest>(), answer("default"));
  auto joinCaptures =
      [](const std::shared_ptr<WebServerRequest>& request) -> std::shared_ptr<WebServerResponse> {
    // The server stores the regex captures as a vector of strings under this attribute; any_cast
    // must name exactly that type.
    auto captures = std::any_cast<std::vector<std::string>>(
        request->attributeForKey(WebServerRequestAttribute_RegexCaptures));
    std::string text;
    // Joins the captures with commas: captures "12" and "x" give "12,x", and an empty vector
    // leaves nothing after "captures:".
    for (const auto& capture : captures) text += (text.empty() ? "" : ",") + capture;
    return WebServerDataResponse::responseWithText("captures:" + text);
  };
  // Asked last: it finds a match in most paths.
  server->addHandlerForMethodPathRegex("GET", "/(\\d+)", WebServerRequestClassOf<WebServerRequest>(),
                                       joinCaptures);
  // Two handlers for the same route: the test expects "a2", so the one added later is asked first
  // and "a1" is never reached.
  server->addHandlerForMethod("GET", "/a", WebServerRequestClassOf<WebServerRequest>(), answer("a1"));
  server->addHandlerForMethod("GET", "/a", WebServerRequestClassOf<WebServerRequest>(), answer("a2"));
  server->addHandlerForMethod("GET", "/MixedCase", WebServerRequestClassOf<WebServerRequest>(),
                              answer("mixed"));
  // A path without a leading slash: the test expects "/no-slash" to reach the default handler
  // instead of this one.
  server->addHandlerForMethod("GET", "no-slash", WebServerRequestClassOf<WebServerRequest>(),
                              answer("never"));
  // "(" is not a valid regular expression; none of the cases below is expected to be answered by
  // it.
  server->addHandlerForMethodPathRegex("GET", "(", WebServerRequestClassOf<WebServerRequest>(),
                                       answer("never"));
  // The second group is optional: "/items/5" is expected to give "captures:5", so an unmatched
  // group adds no empty entry.
  server->addHandlerForMethodPathRegex("GET", "^/items/(\\d+)(?:/(x))?$",
                                       WebServerRequestClassOf<WebServerRequest>(), joinCaptures);
  // A pattern with no groups: the test expects an empty capture vector, answered as "plain:0".
  server->addHandlerForMethodPathRegex(
      "GET", "^/numbers/", WebServerRequestClassOf<WebServerRequest>(),
      [](const std::shared_ptr<WebServerRequest>& request) -> std::shared_ptr<WebServerResponse> {
        return WebServerDataResponse::responseWithText(
            "plain:" + std::to_string(std::any_cast<std::vector<std::string>>(
                                          request->attributeForKey(WebServerRequestAttribute_RegexCaptures))
                                          .size()));
      });
  ASSERT_TRUE(startServer());

  // Each case gives the method and path sent by curl and the status and body expected back.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/a", 200, "a2"},
      {"GET", "/A", 200, "a2"},
      {"GET", "/mixedcase?x=1", 200, "mixed"},
      {"GET", "/no-slash", 200, "default"},
      {"GET", "/items/12/x", 200, "captures:12,x"},
      {"GET", "/items/5", 200, "captures:5"},
      {"GET", "/numbers/", 200, "plain:0"},
      {"GET", "/1/22", 200, "captures:1,22"},
      {"GET", "/elsewhere", 200, "default"},
      {"get", "/a", 501, ""},
      {"POST", "/a", 501, ""},
  };
  // "/A" reaching "/a" and "/mixedcase?x=1" reaching "/MixedCase" show that path comparison
  // ignores case and the query; the method is compared exactly, so "get" gets 501, and so does
  // POST, which has no handler of any kind.
  for (const auto& c : cases) {
    // curl's -X replaces the method in the request line while keeping the URL.
    auto response = curl({"-X", c.method, url(c.path)});
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(ConnectionTest, HeadIsAnsweredLikeGetWithoutBody) {
  server->addHandlerForMethod("GET", "/page", WebServerRequestClassOf<WebServerRequest>(),
                              textAnswer("page body"));
  // The log capture is set up before the server starts so the access line for this request is
  // caught.
  ServerLog log(kWebServerLoggingLevel_Verbose);
  ASSERT_TRUE(startServer());
  auto response = exchange("HEAD /page HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(response.status, 200);
  // Content-Length is that of the GET body "page body", 9 bytes, though no body bytes follow.
  EXPECT_EQ(response.header("Content-Length"), "9");
  EXPECT_EQ(response.body, "");
  // runUntil polls until the access line shows up, since it may be written after the client
  // already has its answer.
  runUntil([&] { return log.contains("\"HEAD /page\""); });
  EXPECT_TRUE(log.contains(" 200 \"HEAD /page\""));
}

TEST_F(ConnectionTest, HeadReachesOnlyHeadHandlersWhenNotMapped) {
  server->addHandlerForMethod("GET", "/page", WebServerRequestClassOf<WebServerRequest>(),
                              textAnswer("page body"));
  // With HEAD mapping switched off, the GET handler no longer covers HEAD and no HEAD handler
  // exists, hence 501.
  ASSERT_TRUE(startServer({{WebServerOption_AutomaticallyMapHEADToGET, false}}));
  EXPECT_EQ(exchange("HEAD /page HTTP/1.1\r\nHost: x\r\n\r\n").status, 501);
}

TEST_F(ConnectionTest, UnhandledAndInvalidRequestsInTheAccessLog) {
  ServerLog log(kWebServerLoggingLevel_Verbose);
  ASSERT_TRUE(startServer());
  // The request is 35 bytes: 24 for the request line, 9 for the Host line and 2 for the blank
  // line.
  std::string request = "DELETE /thing HTTP/1.1\r\nHost: x\r\n\r\n";
  auto response = exchange(request);
  EXPECT_EQ(response.status, 501);
  // The unhandled answer is expected without Content-Length or body but still with Server and
  // Date.
  EXPECT_FALSE(response.has("Content-Length"));
  EXPECT_EQ(response.body, "");
  EXPECT_TRUE(response.has("Server"));
  EXPECT_TRUE(response.has("Date"));
  runUntil([&] { return log.contains("\"DELETE /thing\""); });
  // The access line ends with the byte counts in and out, for example "(35 | n)" where n is the
  // whole raw answer as the client read it.
  EXPECT_TRUE(
      log.contains(fmt::format(" 501 \"DELETE /thing\" ({} | {})", request.size(), response.raw.size())));

  // A request line that cannot be parsed gets 400 and is logged as "(invalid request)" in place of
  // method and path.
  EXPECT_EQ(exchange("NOT A REQUEST\r\n\r\n").status, 400);
  runUntil([&] { return log.contains("(invalid request)"); });
  EXPECT_TRUE(log.contains(" 400 \"(invalid request)\""));
}

TEST_F(ConnectionTest, BodiesWithLengthAndChunked) {
  addEcho();
  ASSERT_TRUE(startServer());
  // The fixed body is "fixed body " repeated 1000 times, 11000 bytes, sent with Content-Length.
  auto fixed = python(R"(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=20)
c.request("POST", "/echo", body=b"fixed body " * 1000, headers={"Content-Type": "Text/Plain; Charset=UTF-8"})
r = c.getresponse()
print(r.status, r.getheader("X-Request-Type"), r.getheader("X-Request-Framing"), r.read() == b"fixed body " * 1000)
)");
  // The test expects the media type folded to lower case while the parameter keeps its spelling:
  // "Text/Plain; Charset=UTF-8" comes back as "text/plain; Charset=UTF-8".
  EXPECT_EQ(fixed.output, "200 text/plain; Charset=UTF-8 length True\n") << fixed.errors;

  // encode_chunked with an iterator sends each piece as its own chunk; the 70000-byte middle piece
  // is larger than any of the 64 KiB buffers used elsewhere in these tests.
  auto chunked = python(R"(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=20)
pieces = [b"hello ", b"x" * 70000, b" world"]
c.request("POST", "/echo", body=iter(pieces), encode_chunked=True)
r = c.getresponse()
print(r.status, r.getheader("X-Request-Framing"), r.read() == b"".join(pieces))
)");
  EXPECT_EQ(chunked.output, "200 chunked True\n") << chunked.errors;
}

TEST_F(ConnectionTest, HeadInManyPiecesWithTheBodyStart) {
  addEcho();
  ASSERT_TRUE(startServer());
  // The head is 52 bytes (21 + 9 + 20 for the three lines, 2 for the blank line) and is followed
  // by the 11-byte body.
  std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world";
  auto response = offMain([&] {
    RawClient client(server->port());
    // The head arrives a few bytes at a time; the last piece holds the end of the head and the
    // start of the body.
    std::size_t headEnd = request.find("\r\n\r\n") + 4;
    // Sends three bytes at a time while a whole piece fits before the end of the head: with
    // headEnd 52, i runs 0, 3, … 48, covering bytes 0 to 50.
    for (std::size_t i = 0; i + 3 < headEnd; i += 3) {
      client.send(request.substr(i, 3));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Recomputes where the loop stopped: (52 - 1) / 3 * 3 = 51, so the next piece is byte 51, the
    // last '\n', plus "hello", six bytes.
    std::size_t sent = (headEnd - 1) / 3 * 3;
    client.send(request.substr(sent, headEnd + 5 - sent));
    // The pause makes the rest of the body, " world", arrive as a separate read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.send(request.substr(headEnd + 5));
    return parseResponse(client.readAll());
  });
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello world");
}

TEST_F(ConnectionTest, ContentLengthMustBeOnePlainNumber) {
  addEcho();
  ASSERT_TRUE(startServer());
  struct Case {
    std::string headers;
    std::string body;
    int status;
  } cases[] = {
      {"Content-Length: 5\r\n", "hello", 200},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", "hello", 200},
      {"Content-Length: 5, 5\r\n", "hello", 200},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", "hello!", 400},
      {"Content-Length: 5x\r\n", "hello", 400},
      {"Content-Length: -1\r\n", "", 400},
      {"Content-Length: +5\r\n", "hello", 400},
      {"Content-Length: 0x5\r\n", "hello", 400},
      {"Content-Length: 99999999999999999999999\r\n", "", 400},
      {"Content-Length: \r\n", "", 400},
      // More bytes in the first packet than declared.
      {"Content-Length: 10\r\n", "0123456789ab", 400},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 501},
      {"Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", 501},
  };
  // Identical repeats, in separate fields or as "5, 5", are accepted; conflicting values, signs,
  // hex, trailing junk, overflow, an empty value and more bytes than declared give 400;
  // Content-Length together with Transfer-Encoding, or any coding besides plain chunked, gives
  // 501.
  for (const auto& c : cases) {
    // The body follows the blank line directly, so a first packet may carry more bytes than
    // declared.
    auto response = exchange("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n" + c.body);
    EXPECT_EQ(response.status, c.status) << c.headers;
    // Only accepted requests are echoed, so only their bodies are compared.
    if (c.status == 200) {
      EXPECT_EQ(response.body, c.body);
    }
  }
}

TEST_F(ConnectionTest, ExpectContinue) {
  addEcho();
  server->addHandlerForMethod("GET", "/plain", WebServerRequestClassOf<WebServerRequest>(),
                              textAnswer("plain"));
  ASSERT_TRUE(startServer());
  auto continued = offMain([&] {
    RawClient client(server->port());
    // The expectation is spelled "100-Continue"; the test expects it to be matched without regard
    // to case.
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-Continue\r\n\r\n");
    // Wait for the interim answer before sending the body.
    std::string interim;
    char c;
    // Reads one byte at a time so that reading stops exactly at the end of the interim head and
    // the final answer stays on the socket for readAll.
    while (interim.find("\r\n\r\n") == std::string::npos && ::recv(client.fd(), &c, 1, 0) == 1)
      interim.push_back(c);
    client.send("body");
    return std::make_pair(interim, parseResponse(client.readAll()));
  });
  // The interim answer must be exactly a status line and a blank line, with no headers.
  EXPECT_EQ(continued.first, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(continued.second.status, 200);
  EXPECT_EQ(continued.second.body, "body");

  // An expectation the server does not know, on a request with a body, is refused with 417.
  EXPECT_EQ(
      exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: something\r\n\r\nbody").status,
      417);
  // Without a body the header is not looked at.
  EXPECT_EQ(exchange("GET /plain HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n").status, 200);
}

TEST_F(ConnectionTest, ChunkedBodySyntax) {
  addEcho();
  ASSERT_TRUE(startServer());
  struct Case {
    std::string body;
    int status;
    std::string echoed;
  } cases[] = {
      {"A\r\n0123456789\r\n5;ext=1\r\nabcde\r\n0\r\nTrailer: x\r\n\r\n", 200, "0123456789abcde"},
      {"a\r\n0123456789\r\n0\r\n\r\n", 200, "0123456789"},
      {"zz\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"5\r\nhelloXX0\r\n\r\n", 400, ""},
      {"5\r\nhel", 400, ""},
  };
  // "A" and "a" both size a 10-byte chunk, an extension after ';' and a trailer field are
  // accepted; a size that is not hex, data not followed by CRLF, and a body cut short each give
  // 400.
  for (const auto& c : cases) {
    auto response = offMain([&] {
      RawClient client(server->port());
      client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
      // Closing the write side makes a cut-short body end in end-of-stream instead of waiting for
      // a timeout.
      client.shutdownWrite();
      return parseResponse(client.readAll());
    });
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.body, c.echoed) << c.body;
  }
}

TEST_F(ConnectionTest, GzipBothWays) {
  std::string text;
  // The text is 43890 bytes: 10 rows of 6 bytes, 90 of 7, 900 of 8 and 4000 of 9.
  for (int i = 0; i < 5000; ++i) text += "row " + std::to_string(i) + ";";
  addEcho();
  server->addHandlerForMethod(
      "GET", "/text", WebServerRequestClassOf<WebServerRequest>(),
      [text](const std::shared_ptr<WebServerRequest>& request) -> std::shared_ptr<WebServerResponse> {
        auto response = WebServerDataResponse::responseWithText(text);
        // Compresses only when the request says it accepts gzip, so the curl call without
        // --compressed gets plain text.
        response->setGZipContentEncodingEnabled(request->acceptsGzipContentEncoding());
        return response;
      });
  // The body limit of 100000 lies above the 43890 inflated bytes the echo must accept and below
  // the 1000000 bytes the bomb inflates to.
  ASSERT_TRUE(startServer({{WebServerOption_MaxRequestBodySize, 100000}}));

  auto compressed = curl({"--compressed", url("/text")});
  EXPECT_EQ(compressed.status, 200);
  EXPECT_EQ(compressed.header("Content-Encoding"), "gzip");
  // A compressed answer is expected to be chunked and carry no Content-Length, because its size is
  // not known in advance.
  EXPECT_EQ(compressed.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(compressed.has("Content-Length"));
  EXPECT_EQ(compressed.body, text);
  auto plain = curl({url("/text")});
  EXPECT_FALSE(plain.has("Content-Encoding"));
  EXPECT_EQ(plain.body, text);

  // A request body with Content-Encoding gzip is expected to reach the handler inflated, so the
  // echo returns the original text.
  auto bodyFile = writeFile("body.gz", gzip(text));
  auto inflated = curl({"--data-binary", "@" + bodyFile.string(), "-H", "Content-Encoding: gzip", "-H",
                        "Content-Type: text/plain", url("/echo")});
  EXPECT_EQ(inflated.status, 200);
  EXPECT_EQ(inflated.body, text);

  std::string compressedText = gzip(text);
  // Half of the compressed stream cannot be inflated to the end; the test expects 400.
  auto truncatedFile = writeFile("truncated.gz", compressedText.substr(0, compressedText.size() / 2));
  EXPECT_EQ(
      curl({"--data-binary", "@" + truncatedFile.string(), "-H", "Content-Encoding: gzip", url("/echo")})
          .status,
      400);

  // A small body that inflates beyond the server's limit.
  auto bombFile = writeFile("bomb.gz", gzip(std::string(1000000, '0')));
  // The inflated size of 1000000 bytes exceeds the 100000-byte limit while the compressed file is
  // far smaller, so the limit must apply to inflated bytes; 413 is expected.
  EXPECT_EQ(
      curl({"--data-binary", "@" + bombFile.string(), "-H", "Content-Encoding: gzip", url("/echo")}).status,
      413);
}

TEST_F(ConnectionTest, StreamedBodiesAreChunkedForHTTP11Only) {
  server->addHandlerForMethod(
      "GET", "/stream", WebServerRequestClassOf<WebServerRequest>(),
      [](const std::shared_ptr<WebServerRequest>&) -> std::shared_ptr<WebServerResponse> {
        // The counter lives in a shared_ptr captured by value, so every copy of the block advances
        // the same count.
        auto step = std::make_shared<int>(0);
        return WebServerStreamedResponse::responseWithContentType(
            "text/plain", [step](platform::Error*) -> std::optional<platform::Data> {
              ++*step;
              if (*step == 1) return platform::Data(10, 'a');
              if (*step == 2) return platform::Data(300, 'b');
              return platform::Data();
            });
      });
  ASSERT_TRUE(startServer());
  auto response = exchange("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(response.header("Transfer-Encoding"), "chunked");
  // Chunk sizes are in hex: 10 is "a" and 300 is "12c", and the zero-size chunk with a blank line
  // closes the body.
  EXPECT_EQ(response.body,
            "a\r\n" + std::string(10, 'a') + "\r\n12c\r\n" + std::string(300, 'b') + "\r\n0\r\n\r\n");

  // An HTTP/1.0 request without Host: the test expects no chunk framing, only the raw bytes until
  // the connection closes.
  auto old = exchange("GET /stream HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.status, 200);
  EXPECT_FALSE(old.has("Transfer-Encoding"));
  EXPECT_EQ(old.body, std::string(10, 'a') + std::string(300, 'b'));

  // HEAD sends the head of the chunked answer and no chunk at all.
  auto head = exchange("HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head.body, "");
}

TEST_F(ConnectionTest, LargeBodiesReachSlowReaders) {
  std::string content;
  content.reserve(6 * 1024 * 1024);
  // Appends numbered lines until the content reaches at least 6 MiB, 6291456 bytes.
  for (int i = 0; content.size() < 6 * 1024 * 1024; ++i) content += std::to_string(i) + "\n";
  auto path = writeFile("site/large.txt", content);
  server->addHandlerForMethod(
      "GET", "/large", WebServerRequestClassOf<WebServerRequest>(),
      [path](const std::shared_ptr<WebServerRequest>& request) -> std::shared_ptr<WebServerResponse> {
        auto response = WebServerFileResponse::responseWithFile(path);
        response->setGZipContentEncodingEnabled(request->acceptsGzipContentEncoding());
        return response;
      });
  ASSERT_TRUE(startServer());
  // Python reads in small bites with pauses, so the server's writes have to wait for room.
  auto slow = python(R"(
import hashlib, http.client, sys, time
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30)
c.request("GET", "/large")
r = c.getresponse()
digest = hashlib.md5()
count = 0
while True:
    piece = r.read(65536)
    if not piece:
        break
    digest.update(piece)
    count += 1
    if count % 16 == 0:
        time.sleep(0.01)
print(r.status, r.getheader("Content-Length"), digest.hexdigest())
)");
  // Python reports the status, Content-Length and MD5 of what it read; all three must match the
  // file.
  EXPECT_EQ(slow.output, fmt::format("200 {} {}\n", content.size(), WebServerMD5HexDigestOfText(content)))
      << slow.errors;
  auto compressed = curl({"--compressed", url("/large")});
  EXPECT_EQ(compressed.header("Content-Encoding"), "gzip");
  // A plain comparison instead of EXPECT_EQ, so a failure prints only the size and not megabytes
  // of text.
  EXPECT_TRUE(compressed.body == content) << compressed.body.size();
}

TEST_F(ConnectionTest, ByteRangesOfFiles) {
  std::string content;
  // 1000 bytes cycling through 'a' to 'z', so every slice has recognisable content.
  for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  auto path = writeFile("site/file.txt", content);
  server->addHandlerForMethod(
      "GET", "/file", WebServerRequestClassOf<WebServerRequest>(),
      [path](const std::shared_ptr<WebServerRequest>& request) -> std::shared_ptr<WebServerResponse> {
        // The range parsed from the request is handed to the file response, which decides between
        // 206, 416 and a whole 200.
        return WebServerFileResponse::responseWithFile(path, request->byteRange());
      });
  ASSERT_TRUE(startServer());
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  } cases[] = {
      {"bytes=500-", 206, "bytes 500-999/1000", content.substr(500)},
      {"bytes=-200", 206, "bytes 800-999/1000", content.substr(800)},
      {"bytes=10-19", 206, "bytes 10-19/1000", content.substr(10, 10)},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=500-100", 200, "", content},
      {"bytes=0-1,5-6", 200, "", content},
  };
  for (const auto& c : cases) {
    auto response = curl({"-H", "Range: " + c.range, url("/file")});
    EXPECT_EQ(response.status, c.status) << c.range;
    EXPECT_EQ(response.header("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(response.body, c.body) << c.range;
  }
}

TEST_F(ConnectionTest, ConditionalRequests) {
  auto path = writeFile("site/page.html", "<p>page</p>");
  // A modification time with a fraction of a second, as file systems keep them.
  timespec times[2] = {{1700000000, 123456789}, {1700000000, 987654321}};
  // The fraction .987654321 is dropped: the header is in whole seconds, and a date one second
  // later still counts as not modified.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // The same handler serves GET and PUT so that If-None-Match can be checked against a method
  // other than GET.
  auto handler = [path](const std::shared_ptr<WebServerRequest>&) -> std::shared_ptr<WebServerResponse> {
    auto response = WebServerFileResponse::responseWithFile(path);
    response->setCacheControlMaxAge(60);
    return response;
  };
  server->addHandlerForMethod("GET", "/page", WebServerRequestClassOf<WebServerRequest>(), handler);
  server->addHandlerForMethod("PUT", "/page", WebServerRequestClassOf<WebServerRequest>(), handler);
  ASSERT_TRUE(startServer());

  auto first = curl({url("/page")});
  ASSERT_EQ(first.status, 200);
  std::string lastModified = first.header("Last-Modified");
  std::string eTag = first.header("ETag");
  EXPECT_EQ(lastModified, "Tue, 14 Nov 2023 22:13:20 GMT");
  ASSERT_FALSE(eTag.empty());

  struct Case {
    std::string method;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"GET", {"If-Modified-Since: " + lastModified}, 304},
      {"GET", {"If-Modified-Since: Tue, 14 Nov 2023 22:13:21 GMT"}, 304},
      {"GET", {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT"}, 200},
      {"GET", {"If-None-Match: *"}, 304},
      {"PUT", {"If-None-Match: *"}, 412},
      {"GET", {"If-None-Match: " + eTag}, 304},
      {"GET", {"If-None-Match: \"other\", " + eTag}, 304},
      // With a tag that does not match the date is not looked at.
      {"GET", {"If-None-Match: other", "If-Modified-Since: " + lastModified}, 200},
      {"GET", {"If-Modified-Since: not a date"}, 200},
  };
  // The same date or a later one gives 304 and an earlier one 200; "*" gives 304 for GET but 412
  // for PUT; a matching tag anywhere in the list gives 304; an unparsable date is ignored.
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"-X", c.method};
    for (const auto& header : c.headers) {
      arguments.push_back("-H");
      arguments.push_back(header);
    }
    arguments.push_back(url("/page"));
    auto response = curl(arguments);
    EXPECT_EQ(response.status, c.status) << c.method << " " << testing::PrintToString(c.headers);
    // Both 304 and 412 are expected to carry the validators but no body and no Cache-Control,
    // though the handler set a max-age.
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(response.body, "");
      EXPECT_EQ(response.header("ETag"), eTag);
      EXPECT_EQ(response.header("Last-Modified"), lastModified);
      EXPECT_FALSE(response.has("Cache-Control"));
    }
  }
}

TEST_F(ConnectionTest, BasicAuthentication) {
  server->addDefaultHandlerForMethod("GET", WebServerRequestClassOf<WebServerRequest>(),
                                     textAnswer("secret"));
  ASSERT_TRUE(startServer({{WebServerOption_AuthenticationMethod, "Basic"},
                           {WebServerOption_AuthenticationRealm, "Dashboard"},
                           {WebServerOption_AuthenticationAccounts, {{"jane", "pa:ss word"}}}}));
  // Each account is kept as the Base64 of name, colon and password, which is exactly what a client
  // sends after "Basic ".
  EXPECT_EQ(server->authenticationBasicAccounts()->at("jane"), WebServerBase64("jane:pa:ss word"));
  auto granted = curl({"-u", "jane:pa:ss word", url("/")});
  EXPECT_EQ(granted.status, 200);
  EXPECT_EQ(granted.body, "secret");
  auto refused = curl({"-u", "jane:wrong", url("/")});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("WWW-Authenticate"), "Basic realm=\"Dashboard\"");
  EXPECT_EQ(curl({url("/")}).status, 401);
  // The correct credentials with the scheme written "basic" are still refused: the scheme name is
  // matched as written.
  EXPECT_EQ(curl({"-H", "Authorization: basic " + WebServerBase64("jane:pa:ss word"), url("/")}).status, 401);
}

TEST_F(ConnectionTest, DigestAuthentication) {
  server->addDefaultHandlerForMethod("GET", WebServerRequestClassOf<WebServerRequest>(),
                                     textAnswer("secret"));
  ASSERT_TRUE(startServer({{WebServerOption_AuthenticationMethod, "DigestAccess"},
                           {WebServerOption_AuthenticationRealm, "Dashboard"},
                           {WebServerOption_AuthenticationAccounts, {{"jane", "password"}}}}));
  // curl first receives the challenge and then repeats the request with a digest over this path
  // and query.
  auto granted = curl({"--digest", "-u", "jane:password", url("/dir/index.html?x=1")});
  EXPECT_EQ(granted.status, 200);
  EXPECT_EQ(granted.body, "secret");
  EXPECT_EQ(curl({"--digest", "-u", "jane:wrong", url("/")}).status, 401);
  EXPECT_EQ(curl({"--digest", "-u", "john:password", url("/")}).status, 401);

  auto challenge = curl({url("/")});
  EXPECT_EQ(challenge.status, 401);
  std::string header = challenge.header("WWW-Authenticate");
  const std::string prefix = "Digest realm=\"Dashboard\", nonce=\"";
  // The header must be the prefix, a 32-character nonce and one closing quote, hence the size of
  // the prefix plus 33.
  ASSERT_TRUE(header.starts_with(prefix) && header.size() == prefix.size() + 33 && header.back() == '"')
      << header;
  std::string nonce = header.substr(prefix.size(), 32);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;

  // Builds a digest answer without qop: HA1 is the MD5 of "jane:realm:password", HA2 the MD5 of
  // "GET:/", and the response the MD5 of HA1, nonce and HA2 joined by colons.
  auto authorization = [](const std::string& realm, const std::string& nonce) {
    std::string ha1 = WebServerMD5HexDigest("jane:{}:password", realm);
    std::string response = WebServerMD5HexDigest("{}:{}:{}", ha1, nonce, WebServerMD5HexDigest("GET:/"));
    return fmt::format(
        "Authorization: Digest username=\"jane\", realm=\"{}\", nonce=\"{}\", uri=\"/\", response=\"{}\"",
        realm, nonce, response);
  };
  EXPECT_EQ(curl({"-H", authorization("Dashboard", nonce), url("/")}).status, 200);
  // A correctly formed answer over a nonce the server never issued is refused with stale=TRUE,
  // telling the client to retry with a fresh nonce.
  auto stale = curl({"-H", authorization("Dashboard", std::string(32, 'a')), url("/")});
  EXPECT_EQ(stale.status, 401);
  EXPECT_TRUE(stale.header("WWW-Authenticate").ends_with(", stale=TRUE")) << stale.header("WWW-Authenticate");
  // With a wrong realm the answer is refused outright, without the stale flag.
  auto wrongRealm = curl({"-H", authorization("Other", std::string(32, 'a')), url("/")});
  EXPECT_EQ(wrongRealm.status, 401);
  EXPECT_FALSE(wrongRealm.header("WWW-Authenticate").ends_with(", stale=TRUE"));
}

TEST_F(ConnectionTest, HandlersThatFail) {
  auto path = writeFile("gone.txt", "soon gone");
  server->addHandlerForMethod(
      "GET", "/null", WebServerRequestClassOf<WebServerRequest>(),
      [](const std::shared_ptr<WebServerRequest>&) -> std::shared_ptr<WebServerResponse> { return nullptr; });
  server->addHandlerForMethod(
      "GET", "/throws", WebServerRequestClassOf<WebServerRequest>(),
      [](const std::shared_ptr<WebServerRequest>&) -> std::shared_ptr<WebServerResponse> {
        throw std::runtime_error("handler bug");
      });
  server->addHandlerForMethod("GET", "/dropped", WebServerRequestClassOf<WebServerRequest>(),
                              [](const std::shared_ptr<WebServerRequest>&, WebServerCompletionBlock) {});
  server->addHandlerForMethod(
      "GET", "/twice", WebServerRequestClassOf<WebServerRequest>(),
      [](const std::shared_ptr<WebServerRequest>&, WebServerCompletionBlock completion) {
        // Only the first completion counts; the second response is expected to be ignored.
        completion(WebServerDataResponse::responseWithText("first"));
        completion(WebServerDataResponse::responseWithText("second"));
      });
  server->addHandlerForMethod(
      "GET", "/gone", WebServerRequestClassOf<WebServerRequest>(),
      [path](const std::shared_ptr<WebServerRequest>&) -> std::shared_ptr<WebServerResponse> {
        auto response = WebServerFileResponse::responseWithFile(path);
        // The file is removed after the response has been built but before it is sent, so opening
        // it fails and the test expects 500.
        std::filesystem::remove(path);
        return response;
      });
  ASSERT_TRUE(startServer());
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/null", 500, ""},       {"/throws", 500, ""}, {"/dropped", 500, ""},
      {"/twice", 200, "first"}, {"/gone", 500, ""},
  };
  // A null response, an exception, a dropped completion and a vanished file all end in 500 with an
  // empty body.
  for (const auto& c : cases) {
    auto response = curl({url(c.path)});
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
  }
}

TEST_F(ConnectionTest, AsyncHandlersAnswerLaterFromAnyThread) {
  std::mutex mutex;
  std::vector<WebServerCompletionBlock> waiting;
  // Atomic because the cancellation handler is called from the server's side while the test thread
  // reads the count.
  std::atomic<int> cancelled{0};
  server->addHandlerForMethod(
      "GET", "/listen", WebServerRequestClassOf<WebServerRequest>(),
      [&](const std::shared_ptr<WebServerRequest>& request, WebServerCompletionBlock completion) {
        // The handler captures cancelled by reference; it must not be called after the test
        // returns, which the final check on activeConnections covers.
        request->setCancellationHandler([&] { ++cancelled; });
        std::lock_guard lock(mutex);
        // The completion is stored under the lock so the test can answer later from any thread.
        waiting.push_back(std::move(completion));
      });
  ASSERT_TRUE(startServer());

  // Two clients wait; one answer each, given from another thread.
  auto first = std::async(std::launch::async, [&] {
    return runCommand({"curl", "-s", "-i", url("/listen")});
  });
  auto second = std::async(std::launch::async, [&] {
    return runCommand({"curl", "-s", "-i", url("/listen")});
  });
  // Waits until both requests have reached the handler before answering either.
  ASSERT_TRUE(runUntil([&] {
    std::lock_guard lock(mutex);
    return waiting.size() == 2;
  }));
  // Answers from a thread that is neither the test's nor the server's, joined before the results
  // are read.
  std::thread([&] {
    std::lock_guard lock(mutex);
    for (auto& completion : waiting)
      completion(WebServerDataResponse::responseWithJSONObject({{"changed", true}}));
    waiting.clear();
  }).join();
  EXPECT_EQ(parseResponse(first.get().output).body, "{\"changed\":true}");
  EXPECT_EQ(parseResponse(second.get().output).body, "{\"changed\":true}");
  // Requests that were answered must not report cancellation.
  EXPECT_EQ(cancelled, 0);

  // A client that goes away while waiting is noticed.
  offMain([&] {
    RawClient client(server->port());
    client.send("GET /listen HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  EXPECT_TRUE(runUntil([&] { return cancelled == 1; }));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(waiting.size(), 1u);
    // Completing a request whose client has gone must do no harm, and the connection must still go
    // away.
    waiting.front()(WebServerDataResponse::responseWithText("too late"));
    waiting.clear();
  }
  EXPECT_TRUE(runUntil([&] { return server->activeConnections() == 0; }));
}

TEST_F(ConnectionTest, HeadAndTargetLimits) {
  server->addDefaultHandlerForMethod("GET", WebServerRequestClassOf<WebServerRequest>(), textAnswer("ok"));
  ASSERT_TRUE(startServer());
  bool reset = false;
  // A single header field of 70 KiB: the test expects 431 and no reset, so the answer arrives
  // although unread bytes remain.
  auto oversized =
      exchange("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n", 10, &reset);
  EXPECT_EQ(oversized.status, 431);
  EXPECT_FALSE(reset);
  // A 9000-character target gives 414.
  EXPECT_EQ(exchange("GET /" + std::string(9000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n").status, 414);
  std::string manyFields = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 300; ++i) manyFields += "X-" + std::to_string(i) + ": 1\r\n";
  // 300 short fields, each small, together give 431.
  EXPECT_EQ(exchange(manyFields + "\r\n").status, 431);
  EXPECT_EQ(exchange("GET / HTTP/3.0\r\nHost: x\r\n\r\n").status, 505);
  // "%zz" is not a valid percent escape, so the path cannot be decoded and 400 is expected.
  EXPECT_EQ(exchange("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n").status, 400);
  EXPECT_EQ(exchange("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

// Every check of a head that refuses it answers with its status and logs why, naming the socket.
TEST_F(ConnectionTest, RefusedHeadsAnswerTheirStatusAndLogWhy) {
  addEcho();
  // The match block throws only for "/throw" and otherwise returns null, meaning no match, so
  // other requests go on to the handlers behind it.
  server->addHandlerWithMatchBlock(
      [](const std::string&, const std::string&, const WebServerHeaders&, const std::string& path,
         const WebServerQuery&) -> std::shared_ptr<WebServerRequest> {
        if (path == "/throw") throw std::runtime_error("no match today");
        return nullptr;
      },
      textAnswer("never"));
  // Only error lines are kept, so the access log does not add lines between cases.
  ServerLog log(kWebServerLoggingLevel_Error);
  ASSERT_TRUE(startServer({{WebServerOption_MaxRequestBodySize, 1000}}));
  struct Case {
    std::string head;
    int status;
    const char* line;  // nullptr: refused without an error line
  };
  std::string manyFields = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 300; ++i) manyFields += "X-" + std::to_string(i) + ": 1\r\n";
  const Case cases[] = {
      {"NOT A REQUEST\r\n\r\n", 400, "Failed parsing request headers from socket "},
      {"GET /" + std::string(9000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
       "Request URL too long on socket "},
      {manyFields + "\r\n", 431, "Request headers too large on socket "},
      {"GET / HTTP/3.0\r\nHost: x\r\n\r\n", 505, "Unsupported HTTP version on socket "},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4, 5\r\n\r\nbody", 400,
       "Invalid 'Content-Length' header on socket "},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       "Unsupported 'Transfer-Encoding' header on socket "},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Invalid request path on socket "},
      {"GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 500, "Exception matching request on socket "},
      {"DELETE /thing HTTP/1.1\r\nHost: x\r\n\r\n", 501, nullptr},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nbody", 400,
       "Unexpected 'Content-Length' header value on socket "},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n", 413,
       "Request body too large on socket "},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: something\r\n\r\nbody", 417,
       "Unsupported 'Expect' / 'Content-Length' header combination on socket "},
  };
  for (const auto& c : cases) {
    // Counts the lines before the exchange so only the lines it added are checked.
    const std::size_t before = log.lines().size();
    EXPECT_EQ(exchange(c.head).status, c.status) << c.head.substr(0, 60);
    const auto lines = log.lines();
    // Cast for the iterator offset, which expects a signed difference type.
    const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    if (!c.line) {
      EXPECT_TRUE(added.empty()) << c.head.substr(0, 60);
      continue;
    }
    ASSERT_EQ(added.size(), 1u) << c.head.substr(0, 60);
    EXPECT_THAT(added[0], ::testing::StartsWith(c.line));
    // Every error line ends with the socket number, after which only the exception case adds ": no
    // match today".
    EXPECT_THAT(added[0], ::testing::MatchesRegex(".* [0-9]+(: no match today)?"));
  }
}

TEST_F(ConnectionTest, EarlyAnswerIsNotLostWhileTheClientStillSends) {
  addEcho();
  ASSERT_TRUE(startServer({{WebServerOption_MaxRequestBodySize, 1000}}));
  struct Case {
    std::string head;
    int status;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n", 413},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 413},
      {"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    auto outcome = offMain([&] {
      RawClient client(server->port());
      client.send(c.head);
      // Keep sending body bytes while the server has already answered.
      std::string piece = c.head.find("chunked") != std::string::npos
                              ? "ffff\r\n" + std::string(0xffff, 'z') + "\r\n"
                              : std::string(65536, 'z');
      // Up to 40 pieces, about 2.6 MB, far beyond the 1000-byte limit or any body the server will
      // read.
      for (int i = 0; i < 40; ++i) {
        // sendSome returns false once the socket takes no more bytes, and the client stops
        // sending.
        if (!client.sendSome(piece)) break;
      }
      bool reset = false;
      auto response = parseResponse(client.readAll(10, &reset));
      return std::make_pair(response, reset);
    });
    EXPECT_EQ(outcome.first.status, c.status) << c.head;
    // A reset would mean the server closed with unread input and the answer was lost before the
    // client read it.
    EXPECT_FALSE(outcome.second) << "the answer was lost to a reset: " << c.head;
  }
}

TEST_F(ConnectionTest, DrainingAfterAnEarlyAnswerIsBounded) {
  addEcho();
  ASSERT_TRUE(startServer({{WebServerOption_MaxRequestBodySize, 1000}}));
  // The client neither sends its body nor closes: the server stops waiting for it on its own.
  RawClient client(server->port());
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n");
  auto response = offMain([&] { return parseResponse(client.readAll()); });
  EXPECT_EQ(response.status, 413);
  // The server must drop the connection within the linger timeout, with 10 seconds of margin.
  EXPECT_TRUE(
      runUntil([&] { return server->activeConnections() == 0; }, 10 + WebServerConnection::kLingerTimeout));
}

TEST_F(ConnectionTest, PipelinedBytesAfterTheRequestAreIgnored) {
  server->addDefaultHandlerForMethod("GET", WebServerRequestClassOf<WebServerRequest>(),
                                     textAnswer(std::string(200000, 'r')));
  ASSERT_TRUE(startServer());
  bool reset = false;
  // A second request follows the first in the same send; the server answers only the first.
  auto response =
      exchange("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n", 10, &reset);
  EXPECT_EQ(response.status, 200);
  // The large 200000-byte answer gives the unread second request time to cause a reset if the
  // server closed carelessly.
  EXPECT_EQ(response.body.size(), 200000u);
  EXPECT_FALSE(reset);
}

TEST_F(ConnectionTest, IdleAndSlowClientsTimeOut) {
  addEcho();
  ASSERT_TRUE(startServer({{WebServerOption_RequestHeadTimeout, 0.3}, {WebServerOption_IdleTimeout, 0.3}}));
  // A connection that never sends anything is closed without an answer.
  auto idle = offMain([&] {
    RawClient client(server->port());
    // Sends nothing and reads for up to 10 seconds; the idle timeout of 0.3 s must end the
    // connection with no bytes.
    return client.readAll(10);
  });
  EXPECT_EQ(idle, "");

  // A head that trickles in slower than the head timeout gets 408, however steadily it comes.
  auto slowHead = offMain([&] {
    RawClient client(server->port());
    std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    client.send(head);
    // A byte every 60 ms never leaves the socket idle for 0.3 s, yet eight of them take about 480
    // ms, more than the head timeout.
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      // The send fails once the server has answered and closed, and the client stops.
      if (!client.send("s")) break;
    }
    return parseResponse(client.readAll(10));
  });
  EXPECT_EQ(slowHead.status, 408);

  // A body that stops coming gets 408 after the idle timeout.
  auto stalledBody = exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly a part");
  EXPECT_EQ(stalledBody.status, 408);
  EXPECT_TRUE(runUntil([&] { return server->activeConnections() == 0; }));
}

TEST_F(ConnectionTest, HeaderValuesCannotAddFields) {
  server->addDefaultHandlerForMethod(
      "GET", WebServerRequestClassOf<WebServerRequest>(),
      [](const std::shared_ptr<WebServerRequest>&) -> std::shared_ptr<WebServerResponse> {
        auto response = WebServerDataResponse::responseWithText("x");
        // The test expects CR and LF in a value to be sent as spaces, "a  Injected: yes" with two
        // spaces, so no new field appears.
        response->setValue("a\r\nInjected: yes", "X-Test");
        // A field name with a space is expected to be left out of the answer.
        response->setValue("v", "Bad Name");
        return response;
      });
  ASSERT_TRUE(startServer());
  auto response = exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("X-Test"), "a  Injected: yes");
  EXPECT_FALSE(response.has("Injected"));
  EXPECT_FALSE(response.has("Bad Name"));
  EXPECT_EQ(response.body, "x");
}

namespace {

// A connection subclass that refuses every other socket and rewrites URLs.
class PickyConnection : public WebServerConnection {
 public:
  using WebServerConnection::WebServerConnection;
  // Static counters shared by every connection of this class; the test reads them after the
  // connections are gone.
  static inline std::atomic<int> opened{0};
  static inline std::atomic<int> closed{0};

 protected:
  // Accepts odd-numbered opens only: the first connection makes opened 1 and is served, the second
  // makes it 2 and is refused.
  bool open() override { return ++opened % 2 == 1; }
  std::string rewriteRequestURL(const std::string& url, const std::string&,
                                const WebServerHeaders&) override {
    auto pos = url.find("/old/");
    // Replaces the first "/old/" with "/new/"; the 5 skips the five characters of "/old/", so
    // "/old/page" becomes "/new/page".
    return pos == std::string::npos ? url : url.substr(0, pos) + "/new/" + url.substr(pos + 5);
  }
  // Counts the close hook, then lets the base class do the actual closing.
  void close() override {
    ++closed;
    WebServerConnection::close();
  }
};

}  // namespace

TEST_F(ConnectionTest, ConnectionSubclassHooks) {
  server->addHandlerForMethod("GET", "/new/page", WebServerRequestClassOf<WebServerRequest>(),
                              textAnswer("new"));
  // The connection class is passed to startServer, so every accepted socket gets a
  // PickyConnection.
  ASSERT_TRUE(startServer({}, WebServerConnectionClassOf<PickyConnection>()));
  auto first = exchange("GET /old/page HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "new");
  // Refused by open: closed at once, without an answer and without the close hook.
  EXPECT_EQ(exchange("GET /old/page HTTP/1.1\r\nHost: x\r\n\r\n").raw, "");
  EXPECT_TRUE(runUntil([&] { return server->activeConnections() == 0; }));
  // Both sockets were opened, but only the served one passed through the close hook.
  EXPECT_EQ(PickyConnection::opened, 2);
  EXPECT_EQ(PickyConnection::closed, 1);
}

namespace {

// A connection that takes one request in parts with the connection's own I/O operations: after
// "POST /parts" it sends "100 Continue", reads a second head that gives the length of a fixed part,
// reads that part and then a chunked one into the request, and answers with everything it got,
// writing the response itself.
class PartsConnection : public WebServerConnection {
 public:
  using WebServerConnection::WebServerConnection;

 protected:
  // Only "/parts" takes the hand-made path; every other request goes through the base class as
  // usual.
  void processRequest(const std::shared_ptr<WebServerRequest>& request,
                      WebServerCompletionBlock completion) override {
    if (request->path() != "/parts") {
      WebServerConnection::processRequest(request, std::move(completion));
      return;
    }
    // Each callback holds self, keeping the connection alive until the last step has run.
    auto self = std::static_pointer_cast<PartsConnection>(shared_from_this());
    writeData(platform::dataFromString("HTTP/1.1 100 Continue\r\n\r\n"), [self, request,
                                                                          completion](bool sent) {
      // The second head is read into a shared buffer because readHeaders fills it after this
      // function returns.
      auto head = std::make_shared<platform::Data>();
      if (!sent) return completion(nullptr);
      // extra holds the bytes read past the blank line, which are the start of the fixed part.
      self->readHeaders(head, [self, head, request, completion](std::optional<platform::Data> extra) {
        std::string text = platform::stringFromData(*head);
        auto length = text.find("Part-Length: ");
        if (!extra || length == std::string::npos) return completion(nullptr);
        // 13 is the length of "Part-Length: "; "Part-Length: 11" gives total 11.
        std::uint64_t total = std::stoull(text.substr(length + 13));
        // The request is prepared, opened and given the extra bytes before any more body is read,
        // keeping the writes in order.
        request->prepareForWriting();
        platform::Error error;
        if (!request->performOpen(&error) || !request->performWriteData(*extra, &error))
          return completion(nullptr);
        // Reads what remains of the fixed part: 11 minus the 5 bytes of "hello" leaves 6, "
        // world".
        self->readBodyWithRemainingLength(total - extra->size(), [self, request, completion](bool fixed) {
          if (!fixed) return completion(nullptr);
          // Then reads the chunked part into the same request; any failure ends with a null
          // completion.
          self->readNextBodyChunk(nullptr, [self, request, completion](bool chunked) {
            platform::Error closeError;
            if (!chunked || !request->performClose(&closeError)) return completion(nullptr);
            auto data = std::static_pointer_cast<WebServerDataRequest>(request)->data();
            auto response = WebServerDataResponse::responseWithText("got " + platform::stringFromData(data));
            response->setValue("yes", "X-Written-By-Subclass");
            // The response must be set before writeHeadersWithCompletionBlock, which writes the
            // head of the set response.
            self->setResponse(response);
            self->writeHeadersWithCompletionBlock([self, completion](bool headWritten) {
              if (!headWritten) return completion(nullptr);
              self->writeBodyWithCompletionBlock([self, completion](bool) {
                // The head is out: whatever the completion carries is not sent any more.
                completion(WebServerDataResponse::responseWithText("never sent"));
              });
            });
          });
        });
      });
    });
  }
};

}  // namespace

TEST_F(ConnectionTest, ASubclassReadsAndWritesWithTheConnectionsOperations) {
  // The POST handler is registered with the data request class so the server builds a
  // WebServerDataRequest, which the cast in PartsConnection relies on.
  server->addHandlerForMethod("POST", "/parts", WebServerRequestClassOf<WebServerDataRequest>(),
                              textAnswer("no"));
  server->addHandlerForMethod("GET", "/plain", WebServerRequestClassOf<WebServerRequest>(),
                              textAnswer("plain"));
  ASSERT_TRUE(startServer({}, WebServerConnectionClassOf<PartsConnection>()));
  auto raw = offMain([&] {
    RawClient client(server->port());
    client.send("POST /parts HTTP/1.1\r\nHost: x\r\n\r\n");
    // The second head comes with the start of its part, the rest in two more pieces.
    std::string interim;
    char byte;
    while (interim.find("\r\n\r\n") == std::string::npos && ::recv(client.fd(), &byte, 1, 0) == 1)
      interim.push_back(byte);
    // The second head arrives with "hello", 5 of the 11 bytes; " world" follows after a pause.
    client.send("Part-Length: 11\r\n\r\nhello");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.send(" world");
    // One chunk of 3 bytes, " ok", and then the zero chunk close the chunked part.
    client.send("3\r\n ok\r\n");
    client.send("0\r\n\r\n");
    return interim + client.readAll(10);
  });
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << raw;
  auto response = parseResponse(raw);
  EXPECT_EQ(response.status, 200) << raw;
  EXPECT_EQ(response.header("X-Written-By-Subclass"), "yes");
  EXPECT_EQ(response.header("Connection"), "Close");
  EXPECT_EQ(response.body, "got hello world ok");
  // The response handed to the final completion is expected never to reach the wire.
  EXPECT_EQ(raw.find("never sent"), std::string::npos);
  // Other requests take the usual way.
  EXPECT_EQ(exchange("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n").body, "plain");
  EXPECT_TRUE(runUntil([&] { return server->activeConnections() == 0; }));
}
