// The remote-model clients against real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "algorithms/remote/grpc_client.hpp"
#include "algorithms/remote/restapiclient.hpp"
#include "common/interrupt.hpp"
#include "loopback_servers.hpp"

namespace {

using ko::testing::LoopbackGrpc;
using ko::testing::LoopbackHttp;
using ko::testing::listen_on_loopback;
using Clock = std::chrono::steady_clock;

// A loopback port nothing listens on.
int closed_port() {
    // Binding with port 0 lets the kernel pick a free port, and getsockname reads back the number.
    // The socket is closed without ever listening, so a connection to that port is refused at once
    // instead of timing out.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

// Returns the text of the exception, or an empty string when `f` returns normally. A comparison
// with an expected text therefore also fails when nothing was thrown.
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Several tests rely on these exact values: the JSON text in BodyOfARecord, and the key and the
// two numeric entries checked in LearnAndPredictReachTheServer. The lists not set here stay empty.
input_data example_record() {
    input_data r;
    r.numeric = {0.5f, 100.0f};
    r.time_tick = 7;
    r.label = 0.0f;
    r.key = "key";
    return r;
}

// A loopback HTTP server whose reply never ends: a 200 with a chunked body
// of `chunk` repeated until the client hangs up, or until `most` bytes (so
// that a client without a cap fails rather than filling the machine).
class EndlessHttp {
public:
    // The socket must be listening before the thread starts, because serve() accepts on
    // `listener_` straight away. Connections made before the first accept wait in the backlog.
    explicit EndlessHttp(std::size_t most) : most_(most) {
        listener_ = listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a thread blocked in accept, which then fails and ends serve(). The join
    // comes last, so the thread is gone before the members it uses are destroyed.
    ~EndlessHttp() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/predict"; }
    int connections() const { return connections_; }

private:
    void serve() {
        for (;;) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            // A failing accept is the way out of this endless loop; the destructor brings it
            // about.
            if (connection < 0) return;
            // Counted per connection, so a client that tries again over a new connection shows up
            // in connections(). The counter is atomic because the test reads it while this thread
            // runs.
            ++connections_;
            // The request is not read: the reply starts at once, a JSON text
            // that never closes.
            const auto chunk = [](const std::string& data) {
                // A chunk is its size in hexadecimal, a line end, the data and another line end:
                // 65536 spaces are sent as "10000", CRLF, the spaces, CRLF. 32 characters hold the
                // 16 digits of the largest 64-bit size, the line end and the terminating null.
                char size[32];
                const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
                return std::string(size, static_cast<std::size_t>(n)) + data + "\r\n";
            };
            // The first chunk leaves a JSON string open, so these spaces are more of its text and
            // the reply stays a valid beginning of JSON, however much is sent.
            const std::string spaces = chunk(std::string(64 * 1024, ' '));
            std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              chunk(R"({"textOutput": ")");
            // `sent` counts the chunk framing too, 65545 bytes a round, but not the headers. The
            // closing chunk of size zero is not sent, so the body is incomplete even when `most_`
            // is reached.
            for (std::size_t sent = 0; sent < most_; sent += spaces.size()) {
                out += spaces;
                // MSG_NOSIGNAL turns a client's hang-up into a failed send; without it SIGPIPE
                // would end the whole test program. A failed or partial send ends this reply, and
                // the loop goes back to accept.
                if (::send(connection, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
                // The headers and the opening chunk went out with the first round; from here on
                // `out` holds spaces alone.
                out.clear();
            }
            ::close(connection);
        }
    }

    std::size_t most_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A host check that asks to stop once `stop_after` has passed, as Ctrl-C
// would, installed for the life of the object.
class StopRequest {
public:
    // The deadline is stored before the check is installed, so the check cannot see the one of an
    // earlier object. Deadline and check are shared by the whole process, so one object at a time
    // may be alive.
    explicit StopRequest(std::chrono::milliseconds stop_after) {
        at().store(Clock::now() + stop_after);
        ko::set_interrupt_check(&check);
    }
    // Calls made after the scope of the object run without a check, which the tests use to show
    // that a stopped client still works.
    ~StopRequest() { ko::set_interrupt_check(nullptr); }
    // A copy going out of scope would remove the check while the first object still needs it.
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;

private:
    // The check is a plain function without an object to read from, so the deadline lives in a
    // static. It is atomic, so the check may be called from another thread than the one that set
    // it.
    static std::atomic<Clock::time_point>& at() {
        static std::atomic<Clock::time_point> when{};
        return when;
    }
    // Once the deadline has passed, each further call throws again, so code that swallowed one
    // stop would meet the next.
    static void check() {
        if (Clock::now() >= at().load()) throw ko::interrupted{};
    }
};

// How a call ended: "stopped" for the host's stop, else the error's text.
std::string ending_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ko::interrupted&) {
        // This handler stands first so that a stop is told apart from an error even if its type is
        // also a std::exception.
        return "stopped";
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A loopback port that takes connections and never answers them.
class SilentServer {
public:
    // Nothing calls accept, yet the kernel completes the handshake from the backlog. The client
    // therefore gets past connecting and waits for a reply, which is the state the transfer test
    // needs.
    SilentServer() {
        listener_ = listen_on_loopback(port_);
    }
    ~SilentServer() { ::close(listener_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/predict"; }

private:
    int listener_ = -1;
    int port_ = 0;
};

// Checks the form of the bytes: a lead byte gives the length of the sequence, and the bytes after
// it must be continuation bytes. Overlong forms and encoded surrogates pass, and an empty string
// counts as UTF-8.
bool is_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // A length of 0 means a byte that cannot start a sequence, such as 0x80. The second test
        // catches a sequence cut off by the end: "\xC3" alone needs 2 bytes and has 1.
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// ---- REST -------------------------------------------------------------------------------------

// A reply is kept up to a generous size; one that goes on past it fails the
// prediction at once, without another attempt, whatever the time limit.
TEST(RestAPIClient, AReplyPastTheCapFailsAtOnce) {
    // The server offers twice the cap, so the client has to stop by its own count and not because
    // the data ran out.
    EndlessHttp server(2 * RestAPIClient::kMaxReplyBytes);
    RestAPIClient client(server.url(), 3, 5, 0);  // no limit on the request's time
    output::Output result;
    result.set_score(1.0f);
    EXPECT_EQ(failure_of([&] { client.predict_one(example_record(), result); }),
              "RestAPIClient: the server's reply is larger than 67108864 bytes");
    // Three attempts were allowed, so a single connection shows that the oversized reply was not
    // tried again.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_FLOAT_EQ(result.score(), 1.0f) << "the result is not touched";

    // A reply of exactly the cap is read.
    LoopbackHttp full;
    const std::string head = R"({"score": 0.5, "textOutput": ")";
    // The 2 bytes taken off are the closing quote and brace. `head` has 30 bytes, so the text has
    // 67108864 - 32 = 67108832 and the whole body is exactly the cap.
    full.queue(200, head + std::string(RestAPIClient::kMaxReplyBytes - head.size() - 2, 'x') + "\"}");
    RestAPIClient reader(full.url(), 1, 5, 0);
    reader.predict_one(example_record(), result);
    EXPECT_FLOAT_EQ(result.score(), 0.5f);
    EXPECT_EQ(result.text_output().size(), RestAPIClient::kMaxReplyBytes - head.size() - 2);
}

// JSON is UTF-8 text: a reply with other bytes, or with escapes that spell no
// text, fails as a bad reply, with an error text that is itself UTF-8.
TEST(RestAPIClient, RepliesThatAreNotUtf8TextFailAsBadReplies) {
    // The entry with zero bytes gives its length, 22, because a string made from the bare literal
    // would end at the first zero. The last two are plain ASCII whose escapes name half a
    // surrogate pair: a low half alone, and a high half followed by "b".
    const std::string replies[] = {
        "\xFF{",
        "{\"textOutput\": \"\xFF\xFE raw\"}",
        "{\"key\": \"\xC3\"}",
        std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03\xAB\xAE\x05\x00\x43\xBF\xA6\xA3\x02\x00\x00\x00", 22),
        R"({"textOutput": "\udcff"})",
        R"({"key": "a\ud800b"})",
    };
    LoopbackHttp server;
    RestAPIClient client(server.url(), 1, 5, 5);
    for (const std::string& reply : replies) {
        server.queue(200, reply);
        output::Output result;
        result.set_score(1.0f);
        const std::string failure = failure_of([&] { client.predict_one(example_record(), result); });
        // The prefix alone is compared, since the text after it differs with the reply.
        EXPECT_EQ(failure.rfind("Failed to parse JSON string to protobuf: ", 0), 0u) << failure;
        EXPECT_TRUE(is_utf8(failure)) << failure;
        EXPECT_FLOAT_EQ(result.score(), 1.0f) << "the result is not touched";
    }
    server.queue(200, R"({"textOutput": "\u00e9 \ud83d\ude00 )" "\xC3\xA9\"}");
    output::Output result;
    client.predict_one(example_record(), result);
    EXPECT_EQ(result.text_output(), "\xC3\xA9 \xF0\x9F\x98\x80 \xC3\xA9");
}

// Parsing costs memory for every open array or object: a reply nesting
// deeper than the limit is refused before it is parsed, whatever its size.
TEST(RestAPIClient, RepliesNestingPastTheLimitAreRefused) {
    const int limit = RestAPIClient::kMaxReplyNesting;
    // nested(2) is "[[]]". The object around it in the replies adds a level, so nested(limit - 1)
    // lands exactly on the limit and nested(limit) one past it.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    LoopbackHttp server;
    RestAPIClient client(server.url(), 1, 5, 5);
    output::Output result;
    // At the limit: read, the unknown member ignored.
    server.queue(200, R"({"score": 0.5, "extra": )" + nested(limit - 1) + "}");
    client.predict_one(example_record(), result);
    EXPECT_FLOAT_EQ(result.score(), 0.5f);
    // Brackets inside strings do not nest.
    server.queue(200, R"({"score": 0.25, "textOutput": ")" + std::string(1000, '[') + R"(\"[{"})");
    // The text also holds an escaped quote before its last brackets. A scan that took it for the
    // end of the string would count those brackets as open.
    client.predict_one(example_record(), result);
    EXPECT_FLOAT_EQ(result.score(), 0.25f);
    EXPECT_EQ(result.text_output(), std::string(1000, '[') + "\"[{");

    const std::string refusal = "RestAPIClient: the server's reply nests arrays and objects more than " +
                                std::to_string(limit) + " levels deep";
    // The second and third replies are not even complete JSON, so getting the nesting error shows
    // that the depth is checked before parsing. In the third, the "]]]" inside a string must not
    // lower the count, or the braces after it would stay under the limit.
    for (const std::string& reply : {R"({"score": 1, "extra": )" + nested(limit) + "}",
                                     R"({"embeddings": )" + std::string(1 << 20, '['),
                                     R"({"textOutput": "]]]", "extra": )" + std::string(limit, '{')}) {
        server.queue(200, reply);
        result.set_score(3.0f);
        EXPECT_EQ(failure_of([&] { client.predict_one(example_record(), result); }), refusal);
        EXPECT_FLOAT_EQ(result.score(), 3.0f);
    }
}

// A stop request of the host ends the pauses between attempts (2, 4, 8, ...
// seconds) and a transfer without a time limit, without another attempt.
TEST(RestAPIClient, AStopRequestEndsPausesAndTransfers) {
    LoopbackHttp server;
    server.fallback(503, "{}");
    // The fallback answers 503 each time, so the client would go on to four attempts. The stop
    // after 300 ms falls in the first pause of 2 s, which is why one request is expected.
    RestAPIClient pausing(server.url(), 4, 5, 5);
    output::Output result;
    {
        StopRequest stop(std::chrono::milliseconds(300));
        EXPECT_EQ(ending_of([&] { pausing.predict_one(example_record(), result); }), "stopped");
    }
    EXPECT_EQ(server.bodies().size(), 1u);

    SilentServer silent;
    RestAPIClient waiting(silent.url(), 1, 5, 20);  // would time out after 20 s
    {
        StopRequest stop(std::chrono::milliseconds(300));
        EXPECT_EQ(ending_of([&] { waiting.predict_one(example_record(), result); }), "stopped");
    }
    // No field is set, so neither of the stopped calls wrote to the result.
    EXPECT_EQ(result.ByteSizeLong(), 0u);

    // The handle still serves.
    server.queue(200, R"({"score": 2})");
    // The queued reply goes out ahead of the 503 fallback.
    pausing.predict_one(example_record(), result);
    EXPECT_FLOAT_EQ(result.score(), 2.0f);
}

TEST(RestAPIClient, BodyOfARecord) {
    // The body is compared as exact text: a fixed order of members, empty lists written out, and
    // floats with their shortest digits and an exponent, so 100 becomes 1E2 and 0 becomes 0E0.
    EXPECT_EQ(RestAPIClient::request_body(example_record()),
              R"({"numeric":[5E-1,1E2],"categ":[],"text":[],"images":[],"time_tick":7,"label":0E0,"key":"key"})");

    input_data r;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // 0.1f is not exactly 0.1, yet 1E-1 is expected: the shortest digits that give back the same
    // float. NaN and the infinities are written as bare words, which strict JSON does not have.
    r.numeric = {1.5f, -2.25f, 0.0f, nan, inf, -inf, 0.1f, 3.0e-7f, 123456.0f};
    // 4294967297 is 2^32 + 1 and keeps its full value here, unlike in the gRPC request.
    r.categ = {-3, 4294967297};
    r.text = {"\xC3\xA9", "a\"b\\c\b\t\n\f\r\x01\x1F", "\xF0\x9F\x98\x80", "\xE2\x82\xAC"};
    r.images = {std::string("\x00\x7F", 2)};
    r.time_tick = -1;
    r.label = -0.5f;
    EXPECT_EQ(RestAPIClient::request_body(r),
              R"({"numeric":[1.5E0,-2.25E0,0E0,NaN,Infinity,-Infinity,1E-1,3E-7,1.23456E5],"categ":[-3,4294967297],)"
              R"("text":["\u00E9","a\"b\\c\b\t\n\f\r\u0001\u001F","\uD83D\uDE00","\u20AC"],"images":["\u0000)"
              "\x7F"
              R"("],"time_tick":-1,"label":-5E-1,"key":""})");
}

TEST(RestAPIClient, InvalidUtf8FailsBeforeAnythingIsSent) {
    LoopbackHttp server;
    RestAPIClient client(server.url(), 1, 5, 5);
    // In order: a byte that never occurs in UTF-8, a cut-off sequence, an overlong "/", an encoded
    // surrogate, a code point above U+10FFFF, and a continuation byte without a lead.
    const char* bad[] = {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"};
    for (const char* bytes : bad) {
        input_data r;
        r.images = {bytes};
        output::Output result;
        EXPECT_EQ(failure_of([&] { client.predict_one(r, result); }), "illegal unicode character") << bytes;
    }
    // The body is built, and fails, before the first attempt, so no request arrives for a bad
    // record.
    EXPECT_TRUE(server.bodies().empty());
}

TEST(RestAPIClient, PredictionIsTheServersReply) {
    LoopbackHttp server;
    // The replies are served in the order they are queued. The unknown member "extra" must be
    // ignored and not fail the parse.
    server.queue(200, R"({"score": 0.75, "classProbabilities": [0.25, 0.75], "predictedClass": 1, "extra": [1]})");
    server.queue(200, "{}");
    RestAPIClient client(server.url(), 1, 5, 5);
    output::Output result;
    client.predict_one(example_record(), result);
    EXPECT_FLOAT_EQ(result.score(), 0.75f);
    ASSERT_EQ(result.class_probabilities_size(), 2);
    EXPECT_EQ(result.predicted_class(), 1);
    ASSERT_EQ(server.bodies().size(), 1u);
    EXPECT_EQ(server.bodies()[0], RestAPIClient::request_body(example_record()));

    client.predict_one(example_record(), result);
    // The result still held the first prediction, so this also shows that old fields are cleared.
    EXPECT_EQ(result.ByteSizeLong(), 0u) << "a reply of {} gives an empty result";
    client.learn_one(example_record());
    EXPECT_EQ(server.bodies().size(), 2u) << "learning is not forwarded";
}

TEST(RestAPIClient, RetriesUntilA200AndReadsOnlyThatReply) {
    LoopbackHttp server;
    // The score of 9 must not appear in the result: the body of a failed attempt is dropped, not
    // merged with the later one.
    server.queue(503, R"({"score": 9})");
    server.queue(200, R"({"score": 2})");
    RestAPIClient client(server.url(), 3, 5, 5);
    output::Output result;
    const auto start = Clock::now();
    client.predict_one(example_record(), result);
    EXPECT_GE(seconds_since(start), 2.0) << "2 s between the first and second attempt";
    EXPECT_FLOAT_EQ(result.score(), 2.0f);
    EXPECT_EQ(server.bodies().size(), 2u);
}

TEST(RestAPIClient, AFinalReplyOtherThan200IsAnHttpError) {
    LoopbackHttp server;
    server.queue(500, R"({"score": 9})");
    RestAPIClient client(server.url(), 1, 5, 5);
    output::Output result;
    result.set_score(1.0f);
    EXPECT_EQ(failure_of([&] { client.predict_one(example_record(), result); }), "HTTP error: status 500");
    EXPECT_FLOAT_EQ(result.score(), 1.0f) << "the result is not touched";

    server.queue(200, "not json");
    const std::string failure = failure_of([&] { client.predict_one(example_record(), result); });
    EXPECT_EQ(failure.rfind("Failed to parse JSON string to protobuf: ", 0), 0u) << failure;
}

TEST(RestAPIClient, TransportFailuresWaitBetweenAttempts) {
    // Two attempts have one pause between them, hence the 2 s below.
    RestAPIClient client("http://127.0.0.1:" + std::to_string(closed_port()) + "/p", 2, 5, 5);
    output::Output result;
    const auto start = Clock::now();
    const std::string failure = failure_of([&] { client.predict_one(example_record(), result); });
    EXPECT_GE(seconds_since(start), 2.0);
    EXPECT_EQ(failure, "CURL error: Couldn't connect to server");
}

TEST(RestAPIClient, NoAttemptsSendNothingAndFailToParse) {
    LoopbackHttp server;
    // With no attempt made there is no reply text, and empty text is not JSON, so the call ends in
    // the parse error. The gRPC client differs: it sends once even with 0.
    RestAPIClient client(server.url(), 0, 5, 5);
    output::Output result;
    const std::string failure = failure_of([&] { client.predict_one(example_record(), result); });
    EXPECT_EQ(failure.rfind("Failed to parse JSON string to protobuf: ", 0), 0u) << failure;
    EXPECT_TRUE(server.bodies().empty());
}

TEST(RestAPIClient, SettingsMakeEqualityAndSurviveALoad) {
    LoopbackHttp server;
    server.fallback(200, R"({"score": 3})");
    RestAPIClient client(server.url(), 2, 7, 9);
    EXPECT_FALSE(client == RestAPIClient(server.url(), 2, 7, 10));
    EXPECT_FALSE(client == RestAPIClient(server.url(), 2, 8, 9));
    // The settings are equal and the type alone differs. The cast compares through the base class,
    // so the client has to check the type of the other model itself.
    EXPECT_FALSE(client == static_cast<const Model&>(GRPCClient(server.url(), 2, 7, 9)));
    const auto loaded = Model::deserialize(client.serialize());
    // The cast on a reference throws if the loaded model is of another type, which fails the test
    // here.
    const auto& back = dynamic_cast<const RestAPIClient&>(*loaded);
    EXPECT_EQ(back.server_url, server.url());
    EXPECT_EQ(back.max_retries, 2);
    EXPECT_EQ(back.connection_timeout, 7);
    EXPECT_EQ(back.max_request_time, 9);
    EXPECT_TRUE(back == client);
    EXPECT_EQ(back.get_dimensions().numeric_count, -1);
    output::Output result;
    loaded->predict_one(example_record(), result);
    EXPECT_FLOAT_EQ(result.score(), 3.0f) << "a loaded client has a handle of its own";
    std::unique_ptr<Model> copy(client.clone());
    copy->predict_one(example_record(), result);
    // One request from the loaded client and one from the copy; `client` itself sent none.
    EXPECT_EQ(server.bodies().size(), 2u);
}

// ---- gRPC -------------------------------------------------------------------------------------

TEST(GRPCClient, RequestOfARecord) {
    input_data r;
    r.numeric = {1.5f};
    // These entries keep their low 32 bits in the request: 2^32 + 1 becomes 1, and 2^32 - 1 has
    // all 32 bits set and becomes -1.
    r.categ = {4294967297, -1, 4294967295};
    r.text = {"t"};
    // Images travel as raw bytes here, so 0xFF and a zero byte are fine; the REST client refuses
    // 0xFF because its body is text.
    r.images = {std::string("\xFF\x00", 2)};
    input::Input request;
    GRPCClient::convertInputDataToRequest(r, request);
    ASSERT_EQ(request.categ_size(), 3);
    EXPECT_EQ(request.categ(0), 1);
    EXPECT_EQ(request.categ(1), -1);
    EXPECT_EQ(request.categ(2), -1);
    EXPECT_EQ(request.images(0), r.images[0]);
    EXPECT_TRUE(request.has_time_tick());
    EXPECT_TRUE(request.has_label());
    // The time and the label are sent even though the record did not set them, while an empty key
    // is left out.
    EXPECT_FALSE(request.has_key());
    r.key = "k";
    input::Input keyed;
    GRPCClient::convertInputDataToRequest(r, keyed);
    EXPECT_EQ(keyed.key(), "k");
}

TEST(GRPCClient, LearnAndPredictReachTheServer) {
    LoopbackGrpc server;
    server.on_predict([](const input::Input& request, output::Output& reply) {
        // The reply is computed from the request, so the result proves that the record arrived:
        // 1.25 * 2 = 2.5, and the category 4294967297 comes back as 1.
        reply.set_score(request.label() * 2.0f);
        reply.set_key("from the server");
        reply.add_embeddings(static_cast<float>(request.categ(0)));
        return grpc::Status::OK;
    });
    GRPCClient client(server.target(), 3, 1000, 10000);
    input_data r = example_record();
    r.categ = {4294967297};
    r.label = 1.25f;
    client.learn_one(r);
    output::Output result;
    result.set_predicted_class(4);
    client.predict_one(r, result);
    EXPECT_FLOAT_EQ(result.score(), 2.5f);
    EXPECT_EQ(result.key(), "from the server");
    ASSERT_EQ(result.embeddings_size(), 1);
    EXPECT_EQ(result.embeddings(0), 1.0f);
    const auto requests = server.requests();
    // Learning and predicting are logged in one list in order of arrival, so requests[0] is the
    // record sent by learn_one.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].categ(0), 1);
    EXPECT_EQ(requests[0].key(), "key");
    EXPECT_EQ(requests[0].numeric_size(), 2);
}

TEST(GRPCClient, WaitsBetweenAttemptsWhileNoServerAnswers) {
    GRPCClient client("127.0.0.1:" + std::to_string(closed_port()), 3, 100, 5000);
    const auto start = Clock::now();
    const std::string failure = failure_of([&] { client.learn_one(example_record()); });
    EXPECT_GE(seconds_since(start), 0.3) << "100 ms, then 200 ms";
    EXPECT_EQ(failure.rfind("RPC failed: ", 0), 0u) << failure;
}

// A stop request of the host ends the pauses between attempts while the
// server is unavailable, without another attempt.
TEST(GRPCClient, AStopRequestEndsThePausesBetweenAttempts) {
    LoopbackGrpc server;
    server.on_learn([](const input::Input&) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "later"); });
    // The pauses end about 0.1, 0.3, 0.7 and 1.5 s after the start, so the stop at 1 s falls in
    // the fourth one. The test asks for fewer than 9 requests, which leaves room for a slow
    // machine.
    GRPCClient client(server.target(), 9, 1000, 10000);  // waits of 0.1 to 25.6 s
    {
        StopRequest stop(std::chrono::milliseconds(1000));
        EXPECT_EQ(ending_of([&] { client.learn_one(example_record()); }), "stopped");
    }
    EXPECT_LT(server.requests().size(), 9u);
    server.on_learn([](const input::Input&) { return grpc::Status::OK; });
    // With the check removed and the server answering, the same client must succeed; an exception
    // here would fail the test.
    client.learn_one(example_record());
}

TEST(GRPCClient, OnlyUnavailableIsTriedAgain) {
    // `attempts` is the number of requests the server should see; `max_retries` counts the first
    // attempt too, so 3 means three requests, not four.
    struct Case {
        grpc::StatusCode code;
        int max_retries;
        std::size_t attempts;
    };
    const Case cases[] = {
        {grpc::StatusCode::INTERNAL, 3, 1},
        {grpc::StatusCode::INVALID_ARGUMENT, 3, 1},
        {grpc::StatusCode::UNAVAILABLE, 3, 3},
        {grpc::StatusCode::UNAVAILABLE, 0, 1},  // at least one attempt
        {grpc::StatusCode::UNAVAILABLE, -4, 1},
    };
    for (const auto& c : cases) {
        // A new server for each case starts its log of requests at zero.
        LoopbackGrpc server;
        server.on_learn([&](const input::Input&) { return grpc::Status(c.code, "no, thanks"); });
        GRPCClient client(server.target(), c.max_retries, 1000, 10000);
        EXPECT_EQ(failure_of([&] { client.learn_one(example_record()); }), "RPC failed: no, thanks");
        EXPECT_EQ(server.requests().size(), c.attempts) << c.code << " with max_retries " << c.max_retries;
    }
}

TEST(GRPCClient, NoRetriesConfiguredStillSendsTheRecord) {
    LoopbackGrpc server;
    server.on_predict([](const input::Input&, output::Output& reply) {
        reply.set_score(6.0f);
        return grpc::Status::OK;
    });
    GRPCClient client(server.target(), 0, 1000, 10000);
    client.learn_one(example_record());
    output::Output result;
    client.predict_one(example_record(), result);
    // One request for each of the two calls, although `max_retries` is 0.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_FLOAT_EQ(result.score(), 6.0f);
}

TEST(GRPCClient, SettingsMakeEqualityAndSurviveALoad) {
    LoopbackGrpc server;
    GRPCClient client(server.target(), 2, 700, 900);
    EXPECT_FALSE(client == GRPCClient(server.target(), 2, 701, 900));
    EXPECT_FALSE(client == GRPCClient(server.target(), 1, 700, 900));
    EXPECT_FALSE(client == static_cast<const Model&>(RestAPIClient(server.target(), 2, 700, 900)));
    const auto loaded = Model::deserialize(client.serialize());
    const auto& back = dynamic_cast<const GRPCClient&>(*loaded);
    EXPECT_EQ(back.server_url, server.target());
    EXPECT_EQ(back.max_retries, 2);
    EXPECT_EQ(back.connection_timeout, 700);
    EXPECT_EQ(back.max_request_time, 900);
    EXPECT_TRUE(back == client);
    loaded->learn_one(example_record());
    // clone() hands over a raw pointer that the caller must delete, so it goes into a unique_ptr
    // at once.
    std::unique_ptr<Model> copy(client.clone());
    copy->learn_one(example_record());
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
