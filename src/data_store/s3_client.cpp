/*
 * Speaks the S3 protocol over libcurl, which also signs the requests. The public calls check their
 * names, fill a Request and pass it to perform, which runs one blocking transfer and folds the
 * HTTP status, the service's error document or libcurl's own failure into a Response. Bodies of
 * 2xx answers stream to the request's sink, while other bodies are kept for their Code and
 * Message. An upload too big for one part is started, sent part by part and then completed, or
 * aborted if a later step fails. Each transfer has its own curl handle; calls share the base URL
 * and the borrowed credentials.
 */
#include "data_store/s3_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "data_store/auth.hpp"
#include "python_host/unlocked_wait.hpp"

namespace ko::s3 {

namespace {

// Error answers are small XML documents; more than this is not kept.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
// Multipart uploads: parts of at least 5 MiB, at most 10000 of them, at
// most 5 TiB in all.
constexpr long kMinPartSize = 5L * 1024 * 1024;
constexpr long kMaxParts = 10000;
constexpr long long kMaxObjectSize = 5LL * 1024 * 1024 * 1024 * 1024;

void global_init() {
    static std::once_flag once;
    // curl_global_init is not thread-safe in every libcurl build, and it has to come before the
    // first handle; each Client constructor passes through here, and the first one does the work.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// S3's URI encoding of a path segment list: every byte but the unreserved
// characters and "/" as %XX.
std::string uri_encode_path(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative without the cast and c >> 4
        // would index before kHex. As unsigned it gives 12 and 3, hence %C3.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~' || c == '/') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

// S3's URI encoding of a query value: every byte but the unreserved characters.
std::string uri_encode_value(std::string_view text) {
    std::string out;
    for (const char ch : uri_encode_path(text)) {
        if (ch == '/') {
            out += "%2F";
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string xml_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            static constexpr std::pair<std::string_view, char> kEntities[] = {
                {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
            bool replaced = false;
            for (const auto& [entity, ch] : kEntities) {
                if (text.substr(i, entity.size()) == entity) {
                    out.push_back(ch);
                    i += entity.size() - 1;
                    replaced = true;
                    break;
                }
            }
            if (replaced) continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// The text of the first <tag>...</tag> element of an error document.
std::string xml_element(std::string_view document, std::string_view tag) {
    std::string open = "<";
    open.append(tag).push_back('>');
    std::string close = "</";
    close.append(tag).push_back('>');
    // The tag has to appear without attributes. A missing or unclosed element, as in a document
    // cut off at kMaxErrorBody, gives an empty string.
    const std::size_t begin = document.find(open);
    if (begin == std::string_view::npos) return {};
    const std::size_t from = begin + open.size();
    const std::size_t end = document.find(close, from);
    if (end == std::string_view::npos) return {};
    return xml_unescape(document.substr(from, end - from));
}

// What the two callbacks share during one perform call. The pointers to sink and etag are borrowed
// from the Request and stay null when the caller wants no body or no ETag.
struct Transfer {
    CURL* curl = nullptr;
    const std::function<void(std::string_view)>* sink = nullptr;
    std::string error_body;
    std::string* etag = nullptr;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (transfer->etag != nullptr && line.size() > 5) {
        std::string name(line.substr(0, 5));
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "etag:") {
            line.remove_prefix(5);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            // Takes off the line end but keeps the quotes around the value, since the completion
            // document sends the ETag back as received.
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
                line.remove_suffix(1);
            *transfer->etag = std::string(line);
        }
    }
    return bytes;
}

// Reads up to `size` bytes of `in` into `out`; false when the stream ends first.
bool read_exactly(std::istream& in, std::string& out, long size) {
    // out ends up with exactly the bytes that were read, also on failure, so callers can report or
    // send a short rest. A size of 0 succeeds with an empty string.
    out.resize(static_cast<std::size_t>(size));
    in.read(out.data(), size);
    const auto got = static_cast<std::size_t>(in.gcount());
    out.resize(got);
    return got == static_cast<std::size_t>(size);
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    long status = 0;
    // The headers are in before the first body byte, so the status is known here. Redirects are
    // not followed, so a 3xx body counts as an error document.
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
        if (transfer->sink != nullptr && *transfer->sink) (*transfer->sink)(std::string_view(data, bytes));
    } else if (transfer->error_body.size() < kMaxErrorBody) {
        transfer->error_body.append(data, std::min(bytes, kMaxErrorBody - transfer->error_body.size()));
    }
    return bytes;  // the transfer always continues
}

Response client_failure(std::string why) {
    Response response;
    response.client_error = std::move(why);
    return response;
}

std::string check_names(const std::string& bucket, const std::string* object) {
    if (bucket.empty()) return "bucket name cannot be empty";
    if (object != nullptr && object->empty()) return "object name cannot be empty";
    return {};
}

}  // namespace

BaseUrl::BaseUrl(std::string endpoint_, bool https_, std::string region_)
    : endpoint(std::move(endpoint_)), https(https_), region(std::move(region_)) {}

std::string BaseUrl::scheme_and_host() const { return (https ? "https://" : "http://") + endpoint; }

// A failed transfer can carry status 200, and so can a failed completion, so the error texts are
// tested as well as the status.
Response::operator bool() const {
    return client_error.empty() && code.empty() && message.empty() &&
           (status_code == 0 || (status_code >= 200 && status_code <= 299));
}

std::string Response::error_text() const {
    if (!client_error.empty()) return client_error;
    if (!code.empty() && !message.empty()) return code + ": " + message;
    if (!code.empty()) return code;
    if (!message.empty()) return message;
    return "HTTP status " + std::to_string(status_code);
}

Client::Client(BaseUrl base_url, const StaticProvider* credentials)
    : base_url_(std::move(base_url)), credentials_(credentials) {
    const std::string& host = base_url_.endpoint;
    // Expects a bare host with an optional port. The scheme is put in front later, so an endpoint
    // that already has one is refused for its slashes.
    if (host.empty() || host.front() == ':' ||
        host.find_first_of("/?#@ \t\r\n") != std::string::npos)
        throw std::invalid_argument("invalid object store endpoint: " + host);
    global_init();
}

Response Client::perform(const Request& request) const {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return client_failure("cannot start a transfer");
    CURL* h = curl.get();

    const std::string url =
        base_url_.scheme_and_host() + request.path + (request.query.empty() ? "" : "?" + request.query);
    const std::string region = base_url_.region.empty() ? "us-east-1" : base_url_.region;
    // libcurl reads this as two provider names, region and service; naming the last two keeps it
    // from deriving them from the host name.
    const std::string signing = "aws:amz:" + region + ":s3";
    const std::string_view payload =
        request.body != nullptr ? std::string_view(*request.body) : std::string_view();
    const std::string payload_hash = ko::auth::sha256Hex(payload);
    if (payload_hash.empty()) return client_failure("cannot hash the request body");

    struct curl_slist* raw_headers = nullptr;
    auto add_header = [&raw_headers](const std::string& line) {
        raw_headers = curl_slist_append(raw_headers, line.c_str());
    };
    // S3 wants the payload hash as a header of its own; a request without a body sends the hash of
    // zero bytes.
    add_header("x-amz-content-sha256: " + payload_hash);
    if (!credentials_->session_token.empty())
        add_header("x-amz-security-token: " + credentials_->session_token);
    // Without this libcurl would label a body given as POST fields as form data.
    if (request.body != nullptr) add_header("Content-Type: application/octet-stream");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, &curl_slist_free_all);

    Transfer transfer;
    transfer.curl = h;
    transfer.sink = request.sink;
    transfer.etag = request.etag;
    char error_buffer[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps dot segments in object names: the encoder leaves dots and slashes alone, and libcurl
    // would otherwise collapse a/../b to b.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Limits connecting only; a transfer under way has no time limit.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, signing.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, credentials_->access_key.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, credentials_->secret_key.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    const std::string_view verb(request.method);
    if (verb == "HEAD") {
        // Tells libcurl to expect no answer body; with HEAD as a mere custom verb it would wait
        // for one.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (verb == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        // A body goes as request fields under a custom verb, so that the
        // signature covers it.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method);
        if (request.body != nullptr) {
            // The size is given because the bytes may contain zeros. libcurl does not copy the
            // fields, so the string behind request.body has to live until the transfer ends.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
        }
    }

    // The transfer runs without the interpreter lock, so that the process's
    // Python threads go on meanwhile: the callers' sinks are plain C++.
    CURLcode result;
    {
        ko::python::UnlockedWait unlocked;
        result = curl_easy_perform(h);
    }
    Response response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status_code);
    // Checked before the status, because a transfer that breaks off halfway can already have
    // received 200.
    if (result != CURLE_OK) {
        response.client_error = error_buffer[0] != '\0' ? std::string(error_buffer)
                                                        : std::string(curl_easy_strerror(result));
        return response;
    }
    if (response.status_code < 200 || response.status_code > 299) {
        response.code = xml_element(transfer.error_body, "Code");
        response.message = xml_element(transfer.error_body, "Message");
    }
    return response;
}

Response Client::get_object(const std::string& bucket, const std::string& object,
                            const std::function<void(std::string_view)>& sink) const {
    if (std::string why = check_names(bucket, &object); !why.empty()) return client_failure(why);
    Request request;
    request.path = uri_encode_path("/" + bucket + "/" + object);
    request.sink = &sink;
    return perform(request);
}

Response Client::put_object(const std::string& bucket, const std::string& object, std::istream& in,
                            long size) const {
    if (std::string why = check_names(bucket, &object); !why.empty()) return client_failure(why);
    if (static_cast<long long>(size) > kMaxObjectSize)
        return client_failure("object size " + std::to_string(size) + " exceeds the 5 TiB of one object");
    long part_size = kMinPartSize;
    if (size > 0) {
        const long needed = (size + kMaxParts - 1) / kMaxParts;
        // Rounds up to whole multiples of 5 MiB. 100 GiB needs 10737419 bytes per part to stay
        // within 10000 parts, which becomes 3 * 5 MiB = 15 MiB and 6827 parts. A negative size
        // means unknown length and keeps 5 MiB.
        part_size = std::max(kMinPartSize, (needed + kMinPartSize - 1) / kMinPartSize * kMinPartSize);
    }
    const std::string path = uri_encode_path("/" + bucket + "/" + object);
    std::string first;
    // The first part is read into memory before the kind of upload is chosen. For 3 MiB this is
    // the whole object, and for size 0 an empty one.
    const bool full = read_exactly(in, first, size >= 0 ? std::min(size, part_size) : part_size);
    if (size >= 0 && !full)
        return client_failure("stream ended after " + std::to_string(first.size()) + " of " +
                              std::to_string(size) + " bytes");
    // An object of exactly part_size still goes as one PUT; one byte more makes it multipart. With
    // unknown length, peek tells whether a full first part was also the end of the stream.
    const bool more = size >= 0 ? size > part_size : (full && in.peek() != std::char_traits<char>::eof());
    if (!more) {
        Request request;
        request.method = "PUT";
        request.path = path;
        request.body = &first;
        return perform(request);
    }
    return put_multipart(path, in, size, part_size, std::move(first));
}

// Takes the request by value because it points the sink at a local. answer receives bodies of 2xx
// answers, while an error document goes into the response's code and message.
Response Client::perform_collecting(Request request, std::string& answer) const {
    const std::function<void(std::string_view)> collect = [&answer](std::string_view chunk) {
        answer.append(chunk);
    };
    request.sink = &collect;
    return perform(request);
}

Response Client::put_multipart(const std::string& path, std::istream& in, long size, long part_size,
                               std::string part) const {
    std::string upload_id;
    Response response = start_multipart(path, upload_id);
    if (!response) return response;
    const std::string id_query = "uploadId=" + uri_encode_value(upload_id);
    std::string completion = "<CompleteMultipartUpload>";
    response = upload_parts(path, id_query, in, size, part_size, std::move(part), completion);
    if (response) {
        completion += "</CompleteMultipartUpload>";
        response = complete_multipart(path, id_query, completion);
    }
    // Frees the parts already stored when sending or completing fails. The outcome of the abort is
    // dropped, so the caller sees the error that caused it.
    if (!response) abort_multipart(path, id_query);
    return response;
}

Response Client::start_multipart(const std::string& path, std::string& upload_id) const {
    const std::string nothing;
    Request start;
    start.method = "POST";
    start.path = path;
    start.query = "uploads=";
    // An empty body, unlike a null one, makes libcurl send the POST with a length of zero.
    start.body = &nothing;
    std::string answer;
    const Response response = perform_collecting(start, answer);
    if (!response) return response;
    upload_id = xml_element(answer, "UploadId");
    if (upload_id.empty()) return client_failure("no upload id in the answer to starting a multipart upload");
    return response;
}

// Parts of part_size bytes, the first one already read, until `size` bytes
// are sent, or, for a stream of unknown length (size < 0), until it ends.
Response Client::upload_parts(const std::string& path, const std::string& id_query, std::istream& in, long size,
                              long part_size, std::string part, std::string& completion) const {
    long sent = 0;
    for (long number = 1;; ++number) {
        Response response = upload_part(path, id_query, number, part, completion);
        if (!response) return response;
        sent += static_cast<long>(part.size());
        // 12 MiB in 5 MiB parts: sent is 5, 10 and then 12 MiB, with the last read asking for
        // min(5, 2) = 2 MiB.
        if (size >= 0 && sent >= size) return response;
        const long next = size >= 0 ? std::min(part_size, size - sent) : part_size;
        const bool full = read_exactly(in, part, next);
        if (size >= 0 && !full)
            return client_failure("stream ended after " + std::to_string(sent + part.size()) + " of " +
                                  std::to_string(size) + " bytes");
        // A stream of unknown length that ends on a part boundary gets no empty part.
        if (size < 0 && part.empty()) return response;
        // number is the part just sent and more data is waiting. With a known size put_object has
        // chosen part_size so that this does not happen.
        if (number == kMaxParts) return client_failure("object needs more than 10000 parts");
        // The last, short part of a stream of unknown length.
        if (size < 0 && !full) return upload_part(path, id_query, number + 1, part, completion);
    }
}

Response Client::upload_part(const std::string& path, const std::string& id_query, long number,
                             const std::string& part, std::string& completion) const {
    std::string etag;
    Request upload;
    upload.method = "PUT";
    upload.path = path;
    // The two parameters are in alphabetical order, as the signed form of the query has them.
    upload.query = "partNumber=" + std::to_string(number) + "&" + id_query;
    upload.body = &part;
    upload.etag = &etag;
    const Response response = perform(upload);
    // Appended in ascending part number, the order S3 requires of the list.
    if (response)
        completion += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + etag + "</ETag></Part>";
    return response;
}

Response Client::complete_multipart(const std::string& path, const std::string& id_query,
                                    const std::string& completion) const {
    Request complete;
    complete.method = "POST";
    complete.path = path;
    complete.query = id_query;
    complete.body = &completion;
    std::string answer;
    Response response = perform_collecting(complete, answer);
    // The service may report a failed completion in a 200 answer.
    if (response && answer.find("<Error>") != std::string::npos) {
        // A non-empty code or message makes the response convert to false despite its status of
        // 200, which is what leads put_multipart to abort.
        response.code = xml_element(answer, "Code");
        response.message = xml_element(answer, "Message");
        if (response.code.empty() && response.message.empty()) response.message = "multipart upload failed";
    }
    return response;
}

void Client::abort_multipart(const std::string& path, const std::string& id_query) const {
    Request abort;
    abort.method = "DELETE";
    abort.path = path;
    abort.query = id_query;
    perform(abort);
}

Response Client::bucket_exists(const std::string& bucket, bool& exists) const {
    exists = false;
    if (std::string why = check_names(bucket, nullptr); !why.empty()) return client_failure(why);
    Request request;
    request.method = "HEAD";
    request.path = uri_encode_path("/" + bucket);
    Response response = perform(request);
    // A missing bucket is an answer and not a failure; other error statuses, such as 403, stay
    // failures with exists false.
    if (response.client_error.empty() && response.status_code == 404) return Response{};
    if (response) exists = true;
    return response;
}

Response Client::make_bucket(const std::string& bucket) const {
    if (std::string why = check_names(bucket, nullptr); !why.empty()) return client_failure(why);
    const std::string empty;
    Request request;
    request.method = "PUT";
    request.path = uri_encode_path("/" + bucket);
    request.body = &empty;
    return perform(request);
}

}  // namespace ko::s3
