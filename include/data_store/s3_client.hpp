#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>

// A small S3 client over libcurl: path-style requests signed with AWS
// signature version 4, a new transfer for every request, no retries. It
// offers exactly what ObjectStore needs. Calls may come from several threads.
namespace ko::s3 {

// Static credentials. The client keeps a pointer to them, so they must outlive
// the client's requests.
struct StaticProvider {
    std::string access_key;
    std::string secret_key;
    std::string session_token;  // sent as x-amz-security-token when not empty
};

// Where the service is: "http(s)://" + endpoint, and the signing region.
struct BaseUrl {
    BaseUrl(std::string endpoint, bool https, std::string region);

    std::string endpoint;  // host, optionally with ":port"
    bool https = true;
    std::string region;  // "" signs for us-east-1

    std::string scheme_and_host() const;
};

// The outcome of one request.
struct Response {
    std::string client_error;  // the client's own failure (transport, bad arguments); "" when none
    long status_code = 0;      // HTTP status, 0 when no answer was read
    std::string code;          // S3 error code of an error answer
    std::string message;       // S3 error message of an error answer

    // No client error, no S3 error code or message, and a status of 0 or 2xx.
    explicit operator bool() const;
    // What went wrong, for a failed response.
    std::string error_text() const;
};

class Client {
public:
    // Sends no request. Throws std::invalid_argument for an endpoint that is
    // empty or is more than a host and port.
    Client(BaseUrl base_url, const StaticProvider* credentials);

    // Passes every chunk of the object's bytes to `sink`, in arrival order.
    Response get_object(const std::string& bucket, const std::string& object,
                        const std::function<void(std::string_view)>& sink) const;
    // Uploads `size` bytes read from `in` (a negative size: up to the end of
    // the stream) as the object: in one request up to the part size, else as
    // a multipart upload. The part size is the smallest multiple of 5 MiB
    // that needs at most 10000 parts (5 MiB for an unknown size), and at most
    // one part is held in memory.
    Response put_object(const std::string& bucket, const std::string& object, std::istream& in,
                        long size) const;
    // Sets `exists`; an answer of "no such bucket" is a success.
    Response bucket_exists(const std::string& bucket, bool& exists) const;
    Response make_bucket(const std::string& bucket) const;

private:
    struct Request {
        const char* method = "GET";
        std::string path;   // already encoded
        std::string query;  // already encoded, parameters sorted by name
        const std::string* body = nullptr;
        const std::function<void(std::string_view)>* sink = nullptr;  // the body of a 2xx answer
        std::string* etag = nullptr;                                    // the ETag header of the answer
    };
    Response perform(const Request& request) const;
    // `request`, with the body of its answer appended to `answer`.
    Response perform_collecting(Request request, std::string& answer) const;

    // A multipart upload of the object at `path`, whose first part was read.
    Response put_multipart(const std::string& path, std::istream& in, long size, long part_size,
                           std::string first_part) const;
    // Its steps. `id_query` names the upload; `completion` collects the parts
    // sent, for the request that completes the upload.
    Response start_multipart(const std::string& path, std::string& upload_id) const;
    Response upload_parts(const std::string& path, const std::string& id_query, std::istream& in, long size,
                          long part_size, std::string part, std::string& completion) const;
    Response upload_part(const std::string& path, const std::string& id_query, long number,
                         const std::string& part, std::string& completion) const;
    Response complete_multipart(const std::string& path, const std::string& id_query,
                                const std::string& completion) const;
    void abort_multipart(const std::string& path, const std::string& id_query) const;

    BaseUrl base_url_;
    const StaticProvider* credentials_;
};

}  // namespace ko::s3
