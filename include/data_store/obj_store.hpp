#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include "data_store/s3_client.hpp"

// Connection settings of an S3-compatible object store.
struct ObjectStoreConfig {
    std::string access_key;
    std::string secret_key;
    std::string endpoint;  // host, optionally with ":port"
    bool use_ssl = false;
};

// The S3 error codes the store tells apart.
enum class ObjectStoreError {
    BucketAlreadyOwnedByYou = 0,
    BucketAlreadyExists = 1,
    NoSuchKey = 2,
    Unknown = 3,
};

// Maps an S3 error code text (exact, case-sensitive) to ObjectStoreError; an
// unknown text prints a warning line and gives Unknown.
ObjectStoreError getObjectStoreError(const std::string& code);

// Buckets and objects on an S3-compatible store. Every operation reports its
// outcome as a status and never throws for a failed request. Movable, not
// copyable; a moved-from store is only fit for destruction.
class ObjectStore {
public:
    // Sends no request. Throws std::invalid_argument for an unusable endpoint.
    explicit ObjectStore(ObjectStoreConfig& config);
    ObjectStore(ObjectStore&& other) noexcept = default;
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;

    // Writes the object's bytes to `out`; bytes received before a failure stay there.
    absl::Status get_object(std::string bucket, std::string object, std::ostream& out) const;
    // Uploads `size` bytes read from `in` as the object.
    absl::Status put_object(std::string bucket, std::string object, std::istream& in, long size) const;
    absl::StatusOr<bool> bucket_exists(std::string bucket) const;
    // With exist_ok, a bucket that already exists counts as success.
    absl::Status create_bucket(std::string bucket, bool exist_ok) const;

private:
    std::unique_ptr<ko::s3::Client> client;
    std::string access_key;
    std::string secret_key;
    std::string endpoint;
    bool use_ssl = false;
    std::unique_ptr<ko::s3::StaticProvider> credentials;
};
