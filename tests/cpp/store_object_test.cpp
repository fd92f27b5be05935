/*
 * Drives an object store client against an S3-compatible server started for these tests, and
 * checks what comes back: bytes, status codes, message texts and captured warning lines. The
 * fixture starts one server for its whole suite, and its tests build their own clients from that
 * server's endpoint and keys. Buckets outlive the test that makes them, so the tests use different
 * bucket names. The code table and the endpoint check need no server and stand outside the
 * fixture, so they run even when it cannot start.
 */
#include "data_store/obj_store.hpp"

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "captured_lines.hpp"
#include "throwaway_moto.hpp"

namespace {

// Every byte value, over and over, to `size` bytes.
std::string all_bytes(std::size_t size) {
    // 7 is odd, so i * 7 passes through all 256 byte values in each run of 256, and i / 256 shifts
    // the next run by one. Byte 0 is 0 and byte 1 is 7, while byte 256 is 1 rather than 0, so
    // neighbouring runs differ. Size 0 gives an empty string.
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return body;
}

class ObjectStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            server_ = new ThrowawayMoto();
        } catch (const std::exception& e) {
            // The text is kept and server_ stays null, so each test of the suite can report the
            // cause in SetUp.
            start_error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // A fatal failure here makes googletest skip the test body, so the bodies and store() may
    // dereference server_ without checking it.
    void SetUp() override {
        if (server_ == nullptr) GTEST_FAIL() << "no S3-compatible server for the object-store tests: " << start_error_;
    }

    // An empty secret selects the server's own; any other text gives a client that signs with that
    // text instead. Needs a running server.
    static ObjectStore store(const std::string& secret = "") {
        ObjectStoreConfig config{server_->access_key(), secret.empty() ? server_->secret_key() : secret,
                                 server_->endpoint(), false};
        return ObjectStore(config);
    }

    static void expect_failure(const absl::Status& status, absl::StatusCode code, const std::string& prefix) {
        EXPECT_EQ(status.code(), code) << status;
        const std::string message(status.message());
        // With start position 0, rfind can match only at index 0, so this tests that the message
        // begins with the prefix.
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
        EXPECT_GT(message.size(), prefix.size()) << "no cause after the prefix";
        EXPECT_EQ(message.back(), '\n') << message;
    }

    static inline ThrowawayMoto* server_ = nullptr;
    static inline std::string start_error_;
};

TEST_F(ObjectStoreTest, BinaryObjectsRoundTrip) {
    const ObjectStore s = store();
    ASSERT_TRUE(s.create_bucket("round-trip", false).ok());
    const absl::StatusOr<bool> exists = s.bucket_exists("round-trip");
    ASSERT_TRUE(exists.ok()) << exists.status();
    EXPECT_TRUE(*exists);

    // Every byte value; empty; a name that needs encoding; over 5 MiB (a
    // multipart upload); and streams of unknown length (size -1) below, at
    // and over one part.
    constexpr long kPart = 5L * 1024 * 1024;
    struct Case {
        std::string name;
        std::string body;
        bool size_known;
    };
    // The sizes sit around the part boundary of 5242880 bytes: 70000 is below it, kPart fills one
    // part exactly, and 2 * kPart + 3 leaves 3 bytes for a third part.
    const std::vector<Case> objects = {
        {"onnx/every-byte", all_bytes(256 * 3 + 5), true},
        {"empty", "", true},
        {"dir/sub dir/~x.bin", all_bytes(1000), true},
        {"big/over-five-megabytes.bin", all_bytes(kPart + 12345), true},
        {"stream/small", all_bytes(70000), false},
        {"stream/one-part", all_bytes(kPart), false},
        {"stream/two-parts", all_bytes(2 * kPart), false},
        {"stream/three-parts", all_bytes(2 * kPart + 3), false},
    };
    for (const Case& c : objects) {
        std::istringstream in(c.body);
        const absl::Status put = s.put_object("round-trip", c.name, in, c.size_known ? static_cast<long>(c.body.size()) : -1);
        ASSERT_TRUE(put.ok()) << c.name << ": " << put;
    }
    // Reading starts only after all the writes, so an object overwritten by a later name would
    // show up here.
    for (const Case& c : objects) {
        std::ostringstream out;
        const absl::Status got = s.get_object("round-trip", c.name, out);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary; the two
        // sizes are printed instead.
        EXPECT_TRUE(out.str() == c.body) << c.name << ": " << out.str().size() << " bytes back of " << c.body.size();
    }

    // A stream shorter than its stated size stores nothing, in one request or in parts.
    for (const long stated : {100L, 3 * kPart}) {
        // One byte less than stated: 99 for 100, and 15728639 for 3 * kPart.
        std::istringstream in(all_bytes(static_cast<std::size_t>(stated) - 1));
        expect_failure(s.put_object("round-trip", "short", in, stated), absl::StatusCode::kUnknown,
                       "Unable to upload object: ");
        std::ostringstream out;
        EXPECT_EQ(s.get_object("round-trip", "short", out).code(), absl::StatusCode::kNotFound) << stated;
    }

    // Replacing an object, through a moved store.
    ObjectStore moved(store());
    ObjectStore target(std::move(moved));
    std::istringstream in("second");
    // "empty" was stored with no bytes above, so reading back "second" proves the replacement took
    // effect.
    ASSERT_TRUE(target.put_object("round-trip", "empty", in, 6).ok());
    std::ostringstream out;
    ASSERT_TRUE(target.get_object("round-trip", "empty", out).ok());
    EXPECT_EQ(out.str(), "second");
}

TEST_F(ObjectStoreTest, CreateBucketThatExists) {
    const ObjectStore s = store();
    // Our own bucket in the default region: the service takes a second
    // creation as success.
    ASSERT_TRUE(s.create_bucket("twice", false).ok());
    EXPECT_TRUE(s.create_bucket("twice", false).ok());
    EXPECT_TRUE(s.create_bucket("twice", true).ok());

    // Another account's bucket: BucketAlreadyExists.
    {
        CapturedLines lines;
        // With true as the second argument the refusal becomes success, and no warning appears
        // because the code table knows BucketAlreadyExists.
        EXPECT_TRUE(s.create_bucket(ThrowawayMoto::foreign_bucket(), true).ok());
        EXPECT_TRUE(lines.lines().empty());
    }
    CapturedLines lines;
    const absl::Status refused = s.create_bucket(ThrowawayMoto::foreign_bucket(), false);
    expect_failure(refused, absl::StatusCode::kUnknown, "Unable to create bucket: ");
    EXPECT_NE(std::string(refused.message()).find("BucketAlreadyExists"), std::string::npos) << refused;
    EXPECT_TRUE(lines.lines().empty()) << "without exist_ok the code is not looked up";
}

TEST_F(ObjectStoreTest, MissingObjectsAndBuckets) {
    const ObjectStore s = store();
    ASSERT_TRUE(s.create_bucket("missing", true).ok());
    {
        CapturedLines lines;
        std::ostringstream out;
        // A missing key has its own status, kNotFound. A missing bucket, below, is kUnknown with a
        // warning, because NoSuchBucket is not in the code table.
        expect_failure(s.get_object("missing", "no/such/key", out), absl::StatusCode::kNotFound,
                       "Unable to get object: ");
        EXPECT_TRUE(out.str().empty());
        EXPECT_TRUE(lines.lines().empty());
    }
    {
        CapturedLines lines;
        std::ostringstream out;
        expect_failure(s.get_object("no-such-bucket", "x", out), absl::StatusCode::kUnknown,
                       "Unable to get object: ");
        EXPECT_EQ(lines.lines(), std::vector<std::string>{"out: [Warning]: Unknown ObjectStoreError: NoSuchBucket"});
    }
    const absl::StatusOr<bool> exists = s.bucket_exists("no-such-bucket");
    // Absence is an answer, not an error: the status is OK and the value is false.
    ASSERT_TRUE(exists.ok()) << exists.status();
    EXPECT_FALSE(*exists);
}

TEST_F(ObjectStoreTest, WrongSecretIsAnError) {
    ASSERT_TRUE(store().create_bucket("guarded", true).ok());
    std::istringstream seed("kept");
    // Stored with the right secret, so the read below cannot fail for want of the object.
    ASSERT_TRUE(store().put_object("guarded", "kept", seed, 4).ok());

    const ObjectStore s = store("not-the-secret");
    CapturedLines lines;
    std::ostringstream out;
    const absl::Status got = s.get_object("guarded", "kept", out);
    expect_failure(got, absl::StatusCode::kUnknown, "Unable to get object: ");
    EXPECT_NE(std::string(got.message()).find("SignatureDoesNotMatch"), std::string::npos) << got;
    EXPECT_TRUE(out.str().empty());
    std::istringstream in("body");
    expect_failure(s.put_object("guarded", "other", in, 4), absl::StatusCode::kUnknown,
                   "Unable to upload object: ");
    // A refused check has to surface as an error; false would claim that the bucket does not
    // exist.
    expect_failure(s.bucket_exists("guarded").status(), absl::StatusCode::kUnknown,
                   "Unable to check bucket existence: ");
    // Accepting an existing bucket does not hide other failures: the call still fails with true.
    expect_failure(s.create_bucket("guarded-too", true), absl::StatusCode::kUnknown, "Unable to create bucket: ");
}

TEST_F(ObjectStoreTest, TransportFailures) {
    // Nobody listens: a transport error reaches the code table as "".
    ObjectStoreConfig config{"a", "b", "127.0.0.1:1", false};  // port 1 on loopback: refused
    const ObjectStore dead(config);
    CapturedLines lines;
    std::ostringstream out;
    expect_failure(dead.get_object("b", "o", out), absl::StatusCode::kUnknown, "Unable to get object: ");
    // Compared before the next call, so the list holds only what get_object printed.
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"out: [Warning]: Unknown ObjectStoreError: "});
    expect_failure(dead.bucket_exists("b").status(), absl::StatusCode::kUnknown,
                   "Unable to check bucket existence: ");
}

TEST(ObjectStoreErrors, CodeTable) {
    const std::vector<std::pair<std::string, ObjectStoreError>> known = {
        {"BucketAlreadyOwnedByYou", ObjectStoreError::BucketAlreadyOwnedByYou},
        {"BucketAlreadyExists", ObjectStoreError::BucketAlreadyExists},
        {"NoSuchKey", ObjectStoreError::NoSuchKey},
    };
    for (const auto& [code, value] : known) {
        CapturedLines lines;
        EXPECT_EQ(getObjectStoreError(code), value) << code;
        EXPECT_TRUE(lines.lines().empty()) << code;
    }
    // The match is exact: another case or a trailing space makes a known code Unknown.
    for (const std::string code : {"nosuchkey", "", "NoSuchKey "}) {
        // A new capture for each code, so exactly one warning is expected each time.
        CapturedLines lines;
        EXPECT_EQ(getObjectStoreError(code), ObjectStoreError::Unknown) << code;
        EXPECT_EQ(lines.lines(), std::vector<std::string>{"out: [Warning]: Unknown ObjectStoreError: " + code});
    }
}

TEST(ObjectStoreConstruction, UnusableEndpointIsRefused) {
    for (const std::string endpoint : {"", ":9000", "http://host:9000", "host/path", "a b"}) {
        ObjectStoreConfig config{"a", "b", endpoint, false};
        // The constructor itself throws, before any request. The braces matter:
        // ObjectStore(config) as a statement would declare a new variable named config.
        EXPECT_THROW(ObjectStore{config}, std::invalid_argument) << endpoint;
    }
}

}  // namespace
