/*
 * Puts absl statuses in front of the S3 client. The constructor builds the credentials provider
 * and then the client that borrows it; each operation makes one client call and returns OK when
 * the response converts to true. On failure the status carries the response's error text, and
 * reading an object and creating a bucket also translate the S3 error code, to tell a missing key
 * or an existing bucket from other failures.
 */
#include "data_store/obj_store.hpp"

#include <string_view>
#include <unordered_map>

#include "common/diagnostics.hpp"

ObjectStoreError getObjectStoreError(const std::string& code) {
    // Built once, thread-safely, and only read afterwards.
    static const std::unordered_map<std::string, ObjectStoreError> kCodes = {
        {"BucketAlreadyOwnedByYou", ObjectStoreError::BucketAlreadyOwnedByYou},
        {"BucketAlreadyExists", ObjectStoreError::BucketAlreadyExists},
        {"NoSuchKey", ObjectStoreError::NoSuchKey},
    };
    if (const auto it = kCodes.find(code); it != kCodes.end()) return it->second;
    ko::diag::line(ko::diag::Channel::out, "[Warning]: Unknown ObjectStoreError: " + code);
    return ObjectStoreError::Unknown;
}

ObjectStore::ObjectStore(ObjectStoreConfig& config)
    : access_key(config.access_key),
      secret_key(config.secret_key),
      endpoint(config.endpoint),
      use_ssl(config.use_ssl) {
    ko::s3::BaseUrl base_url(endpoint, use_ssl, "");
    // The client keeps the raw pointer taken from this provider, so the provider is created first
    // and has to stay alive as long as the client.
    credentials = std::make_unique<ko::s3::StaticProvider>(ko::s3::StaticProvider{access_key, secret_key, ""});
    client = std::make_unique<ko::s3::Client>(std::move(base_url), credentials.get());
}

absl::Status ObjectStore::get_object(std::string bucket, std::string object, std::ostream& out) const {
    // Chunks are written as they arrive, so out can already hold part of the object when a broken
    // transfer ends in an error status.
    const std::function<void(std::string_view)> sink = [&out](std::string_view chunk) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    };
    const ko::s3::Response response = client->get_object(bucket, object, sink);
    if (response) return absl::OkStatus();
    const std::string message = "Unable to get object: " + response.error_text() + "\n";
    if (getObjectStoreError(response.code) == ObjectStoreError::NoSuchKey) return absl::NotFoundError(message);
    return absl::UnknownError(message);
}

absl::Status ObjectStore::put_object(std::string bucket, std::string object, std::istream& in, long size) const {
    const ko::s3::Response response = client->put_object(bucket, object, in, size);
    if (response) return absl::OkStatus();
    return absl::UnknownError("Unable to upload object: " + response.error_text() + "\n");
}

absl::StatusOr<bool> ObjectStore::bucket_exists(std::string bucket) const {
    bool exists = false;
    // A missing bucket is a successful response with exists left false; an error status means the
    // question could not be answered.
    const ko::s3::Response response = client->bucket_exists(bucket, exists);
    if (response) return exists;
    return absl::UnknownError("Unable to check bucket existence: " + response.error_text() + "\n");
}

absl::Status ObjectStore::create_bucket(std::string bucket, bool exist_ok) const {
    const ko::s3::Response response = client->make_bucket(bucket);
    if (response) return absl::OkStatus();
    if (exist_ok) {
        const ObjectStoreError error = getObjectStoreError(response.code);
        if (error == ObjectStoreError::BucketAlreadyOwnedByYou || error == ObjectStoreError::BucketAlreadyExists)
            return absl::OkStatus();
    }
    return absl::UnknownError("Unable to create bucket: " + response.error_text() + "\n");
}
