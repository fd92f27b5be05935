#include "algorithms/remote/restapiclient.hpp"

#include <curl/curl.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <new>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/fork_generation.hpp"
#include "pause.hpp"
#include "stop_request.hpp"
#include "utf8.hpp"
#include "python_host/unlocked_wait.hpp"

namespace {

using ko::remote::is_utf8;
using ko::remote::utf8_sequence;

// The shortest decimal that reads back to the same float, in scientific form
// with a capital E and a bare exponent: 5E-1, 1.5E0, 1E2, -2.25E0, 0E0.
void put_float(std::string& out, float value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) throw std::runtime_error("cannot format a float");
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = text.find('e');
    out.append(text.substr(0, e));
    out += 'E';
    std::string_view exponent = text.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
        negative = exponent.front() == '-';
        exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    if (negative && exponent != "0") out += '-';
    out.append(exponent);
}

void put_hex4(std::string& out, unsigned value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

[[noreturn]] void illegal() { throw std::runtime_error("illegal unicode character"); }

// `s` as UTF-8 text: bytes that are no part of a UTF-8 sequence become \xNN.
// Error texts go to Python as str, which takes nothing else.
std::string as_text(std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        unsigned code;
        const std::size_t length = c < 0x80 ? 1 : utf8_sequence(s, i, code);
        if (length == 0) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xF];
            ++i;
        } else {
            out.append(s.substr(i, length));
            i += length;
        }
    }
    return out;
}

// A JSON string: quotes and backslashes escaped, control bytes by name or as
// \u00XX, and every character at or above U+0080 decoded from UTF-8 and
// written as \uXXXX (a surrogate pair above U+FFFF).
void put_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default:
                    if (c < 0x20)
                        put_hex4(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        unsigned code;
        const std::size_t length = utf8_sequence(s, i, code);
        if (length == 0) illegal();
        if (code >= 0x10000) {
            const unsigned v = code - 0x10000;
            put_hex4(out, 0xD800 + (v >> 10));
            put_hex4(out, 0xDC00 + (v & 0x3FF));
        } else {
            put_hex4(out, code);
        }
        i += length;
    }
    out += '"';
}

// Whether arrays and objects in the JSON text `s` nest more than `limit`
// levels, strings skipped. A parse costs memory for every open level, so a
// reply of nothing but brackets would cost far more than its size. Text that
// closes more than it opened is left to the parser, which stops there.
bool nests_deeper_than(std::string_view s, int limit) {
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            if (--depth < 0) return false;
        }
    }
    return false;
}

template <class T, class Put>
void put_array(std::string& out, const std::vector<T>& values, Put put) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        put(out, values[i]);
    }
    out += ']';
}

// One transfer, run without the interpreter lock. libcurl reports progress
// at least once a second, also while nothing arrives; there the host is asked
// whether to stop (stop_request.hpp), and a stop aborts the transfer and is
// thrown again once libcurl has returned.
class Transfer {
public:
    explicit Transfer(CURL* handle) : handle_(handle) {}

    CURLcode perform() {
        curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &Transfer::progress);
        curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
        CURLcode code;
        {
            ko::python::UnlockedWait unlocked;
            code = curl_easy_perform(handle_);
        }
        curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, nullptr);
        curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, nullptr);
        stop_.rethrow();
        return code;
    }

private:
    // A non-zero answer makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Transfer*>(self)->stop_.seen() ? 1 : 0;
    }

    CURL* handle_;
    ko::remote::StopRequest stop_;
};

// The text of a reply, handed to the JSON parser a slice at a time; between
// two slices the host is asked whether to stop, and a stop ends the text
// there.
class ReplyInput : public google::protobuf::io::ZeroCopyInputStream {
public:
    static constexpr int kSlice = 64 << 10;

    explicit ReplyInput(std::string_view text) : text_(text) {}

    bool Next(const void** data, int* size) override {
        if (position_ == text_.size() || stop_.seen()) return false;
        const std::size_t length = std::min<std::size_t>(kSlice, text_.size() - position_);
        *data = text_.data() + position_;
        *size = static_cast<int>(length);
        position_ += length;
        return true;
    }
    void BackUp(int count) override { position_ -= static_cast<std::size_t>(count); }
    bool Skip(int count) override {
        const std::size_t left = text_.size() - position_;
        position_ += std::min<std::size_t>(static_cast<std::size_t>(count), left);
        return static_cast<std::size_t>(count) <= left;
    }
    int64_t ByteCount() const override { return static_cast<int64_t>(position_); }

    const ko::remote::StopRequest& stop() const { return stop_; }

private:
    std::string_view text_;
    std::size_t position_ = 0;
    ko::remote::StopRequest stop_;
};

// Reads the JSON of an output.Output (members it does not have ignored) into
// `parsed`, as JsonStringToMessage does, a slice at a time: a request to stop
// ends it by throwing what the host's check threw. Touches no Python object.
void parse_reply(std::string_view reply, output::Output& parsed) {
    static const std::unique_ptr<google::protobuf::util::TypeResolver> resolver(
        google::protobuf::util::NewTypeResolverForDescriptorPool(
            "type.googleapis.com", google::protobuf::DescriptorPool::generated_pool()));
    static const std::string type_url = "type.googleapis.com/" + output::Output::descriptor()->full_name();
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = true;
    ReplyInput input(reply);
    std::string binary;
    google::protobuf::util::Status status;
    {
        google::protobuf::io::StringOutputStream output(&binary);
        status = google::protobuf::util::JsonToBinaryStream(resolver.get(), type_url, &input, &output, options);
    }
    input.stop().rethrow();
    if (!status.ok())
        throw std::runtime_error("Failed to parse JSON string to protobuf: " + as_text(std::string(status.message())));
    if (!parsed.ParseFromString(binary))
        throw std::runtime_error(
            "Failed to parse JSON string to protobuf: JSON transcoder produced invalid protobuf output.");
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

RestAPIClient::RestAPIClient(const std::string& server_url_, int max_retries_, long connection_timeout_,
                             long max_request_time_)
    : server_url(server_url_),
      max_retries(max_retries_),
      connection_timeout(connection_timeout_),
      max_request_time(max_request_time_) {
    init();
}

void RestAPIClient::init() { curl_handle.renew(); }

RestAPIClient::Handle::~Handle() {
    if (curl_ && generation_ == ko::fork_generation()) curl_easy_cleanup(curl_);
}

void RestAPIClient::Handle::renew() {
    CURL* handle = curl_easy_init();
    if (!handle) throw std::runtime_error("Failed to initialize CURL");
    if (curl_ && generation_ == ko::fork_generation()) curl_easy_cleanup(curl_);
    curl_ = handle;
    generation_ = ko::fork_generation();
}

CURL* RestAPIClient::Handle::get() {
    // Closing the parent's connections from here could end them for the
    // parent too (a TLS goodbye), so the old handle is left as it is.
    if (generation_ != ko::fork_generation()) renew();
    return curl_;
}

std::string RestAPIClient::request_body(const input_data& record) {
    std::string out;
    out.reserve(64 + record.numeric.size() * 14);
    out += "{\"numeric\":";
    put_array(out, record.numeric, put_float);
    out += ",\"categ\":";
    put_array(out, record.categ, [](std::string& o, int64_t v) { o += std::to_string(v); });
    out += ",\"text\":";
    put_array(out, record.text, [](std::string& o, const std::string& v) { put_string(o, v); });
    out += ",\"images\":";
    put_array(out, record.images, [](std::string& o, const std::string& v) { put_string(o, v); });
    out += ",\"time_tick\":";
    out += std::to_string(record.time_tick);
    out += ",\"label\":";
    put_float(out, record.label);
    out += ",\"key\":";
    put_string(out, record.key);
    out += '}';
    return out;
}

std::size_t RestAPIClient::WriteCallback(void* data, std::size_t size, std::size_t count, std::string* out) {
    const std::size_t bytes = size * count;
    // A reply past the cap stops the transfer (returning less than was given
    // makes libcurl fail it with CURLE_WRITE_ERROR).
    if (bytes > kMaxReplyBytes - std::min(out->size(), kMaxReplyBytes)) return 0;
    try {
        out->append(static_cast<const char*>(data), bytes);
    } catch (const std::bad_alloc&) {
        return 0;
    } catch (const std::length_error&) {
        return 0;
    }
    return bytes;
}

int RestAPIClient::performRequest(const std::string& url, const std::string& body, std::string& response) {
    if (max_retries < 1) return CURLE_OK;
    CURLcode code = CURLE_OK;
    long status = 0;
    // The transfers and the pauses between them run without the interpreter
    // lock (a Python server in this process can answer, other Python threads
    // go on), and both end soon after Ctrl-C. Nothing here touches a Python
    // object.
    for (int attempt = 1;; ++attempt) {
        response.clear();
        HeaderList headers;
        headers.list = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl_handle.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_handle.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl_handle.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl_handle.get(), CURLOPT_WRITEFUNCTION, &RestAPIClient::WriteCallback);
        curl_easy_setopt(curl_handle.get(), CURLOPT_WRITEDATA, &response);
        curl_easy_setopt(curl_handle.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(connection_timeout));
        curl_easy_setopt(curl_handle.get(), CURLOPT_TIMEOUT, static_cast<long>(max_request_time));
        curl_easy_setopt(curl_handle.get(), CURLOPT_HTTPHEADER, headers.list);
        curl_easy_setopt(curl_handle.get(), CURLOPT_NOSIGNAL, 1L);
        try {
            code = Transfer(curl_handle.get()).perform();
        } catch (...) {
            curl_easy_setopt(curl_handle.get(), CURLOPT_HTTPHEADER, nullptr);
            throw;
        }
        // Stopped by the reply cap: another attempt would only fill it again.
        if (code == CURLE_WRITE_ERROR && response.size() + CURL_MAX_WRITE_SIZE > kMaxReplyBytes)
            throw std::runtime_error("RestAPIClient: the server's reply is larger than " +
                                     std::to_string(kMaxReplyBytes) + " bytes");
        status = 0;
        if (code == CURLE_OK) curl_easy_getinfo(curl_handle.get(), CURLINFO_RESPONSE_CODE, &status);
        curl_easy_setopt(curl_handle.get(), CURLOPT_HTTPHEADER, nullptr);
        if (code == CURLE_OK && status == 200) return CURLE_OK;
        if (attempt >= max_retries) break;
        // 2, 4, 8, ... seconds (past 2^30 s the wait is as good as endless).
        ko::remote::pause(std::chrono::seconds(int64_t{1} << std::min(attempt, 30)));
    }
    if (code != CURLE_OK) return code;
    throw std::runtime_error("HTTP error: status " + std::to_string(status));
}

void RestAPIClient::predict_prechecked(const input_data& record, output::Output& result) {
    const std::string body = request_body(record);
    std::string reply;
    const int code = performRequest(server_url, body, reply);
    if (code != CURLE_OK)
        throw std::runtime_error(std::string("CURL error: ") + curl_easy_strerror(static_cast<CURLcode>(code)));
    output::Output parsed;
    {
        // A reply of many MiB takes seconds to read: the process's other
        // Python threads run meanwhile, and Ctrl-C ends the reading.
        ko::python::UnlockedWait unlocked;
        // JSON is UTF-8 text; anything else (a compressed body, raw bytes in
        // a string) is refused before the parser quotes it back.
        if (!is_utf8(reply))
            throw std::runtime_error("Failed to parse JSON string to protobuf: the reply is not UTF-8 text");
        if (nests_deeper_than(reply, kMaxReplyNesting))
            throw std::runtime_error("RestAPIClient: the server's reply nests arrays and objects more than " +
                                     std::to_string(kMaxReplyNesting) + " levels deep");
        parse_reply(reply, parsed);
        // Escapes can still spell what is no text (a lone surrogate half).
        if (!is_utf8(parsed.key()) || !is_utf8(parsed.text_output()))
            throw std::runtime_error(
                "Failed to parse JSON string to protobuf: a string of the reply is not UTF-8 text");
    }
    result = std::move(parsed);
}
