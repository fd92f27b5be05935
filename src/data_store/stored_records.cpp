/*
 * Turns the JSON text of a user state into a UserState in one forward pass, throwing
 * std::runtime_error with an offset at the first thing it cannot accept. The entry point at the
 * end builds a reader over the text and runs it once. The reader's methods share one cursor, which
 * starts at 0 and only moves forward: a method picks up where the last one stopped and leaves the
 * cursor just past what it consumed. Known keys go to typed readers, while unknown keys have their
 * values stepped over, so extra fields do no harm.
 */
#include "data_store/stored_records.hpp"

#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace {

// A reader of one JSON object with the leniencies of the user state column:
// any character up to 32 is a blank, and comments may stand between tokens.
class StateReader {
public:
    // Keeps a view and not a copy, so the caller's buffer must outlive the reader. The strings
    // handed out are copies and do not depend on it.
    explicit StateReader(std::string_view text) : text_(text) {}

    UserState read() {
        // A key missing from the object leaves its field as UserState initializes it, so "{}"
        // yields a default state.
        UserState state;
        expect('{');
        skip_blanks();
        if (peek() == '}') {
            ++pos_;
        } else {
            for (;;) {
                // A string is required here even after a comma, so {"roles":[],} is rejected at
                // the closing brace. A repeated key is accepted and its last value wins.
                const std::string key = read_string();
                expect(':');
                if (key == "default_namespace") {
                    // Known keys are strict about type: a null here fails in read_string and does
                    // not count as absent.
                    state.default_namespace = read_string();
                } else if (key == "tos_accepted") {
                    state.tos_accepted = read_bool();
                } else if (key == "tos_accepted_version") {
                    state.tos_accepted_version = read_int32();
                } else if (key == "roles") {
                    state.roles = read_strings();
                } else {
                    skip_value();
                }
                skip_blanks();
                const char next = take();
                if (next == '}') break;
                if (next != ',') fail("expected ',' or '}'");
            }
        }
        skip_blanks();
        if (pos_ != text_.size()) fail("unexpected text after the object");
        return state;
    }

private:
    // Being noreturn lets value-returning methods such as read_bool end in a call to this. The
    // offset reported is the cursor's, which is one past the offending character when take() has
    // already consumed it.
    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error("invalid user state JSON at offset " + std::to_string(pos_) + ": " + why);
    }

    // The '\0' returned at the end is unambiguous after skip_blanks, because a real NUL character
    // counts as a blank and has been skipped.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

    char take() {
        if (pos_ >= text_.size()) fail("unexpected end of text");
        return text_[pos_++];
    }

    void skip_blanks() {
        // Loops because blanks and comments may alternate. The cast to unsigned char keeps bytes
        // from 0x80 up from turning negative where char is signed and passing as blanks. The
        // cursor never exceeds the text size, which substr needs in order not to throw.
        for (;;) {
            while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= 32) ++pos_;
            if (text_.substr(pos_, 2) == "//") {
                const std::size_t end = text_.find('\n', pos_);
                // A line comment may run to the end of the text without a newline.
                pos_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else if (text_.substr(pos_, 2) == "/*") {
                const std::size_t end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) fail("unterminated comment");
                pos_ = end + 2;
            } else {
                return;
            }
        }
    }

    void expect(char ch) {
        skip_blanks();
        if (take() != ch) fail(std::string("expected '") + ch + "'");
    }

    // Reads exactly four hex digits, shifting four bits for each: "00e9" gives 0xe9.
    unsigned hex4() {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char ch = take();
            value <<= 4;
            if (ch >= '0' && ch <= '9') value |= static_cast<unsigned>(ch - '0');
            else if (ch >= 'a' && ch <= 'f') value |= static_cast<unsigned>(ch - 'a' + 10);
            else if (ch >= 'A' && ch <= 'F') value |= static_cast<unsigned>(ch - 'A' + 10);
            else fail("bad \\u escape");
        }
        return value;
    }

    // Picks the shortest encoding by range. For example, 0xe9 lies below 0x800 and becomes 0xc3
    // 0xa9. Four bytes are enough because the largest surrogate pair combines to 0x10ffff.
    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    }

    std::string read_string() {
        skip_blanks();
        if (take() != '"') fail("expected a string");
        std::string out;
        for (;;) {
            // Inside the quotes characters are taken raw, without skip_blanks, so "a//b" keeps its
            // slashes and spaces are preserved.
            const char ch = take();
            if (ch == '"') return out;
            if (ch != '\\') {
                out.push_back(ch);
                continue;
            }
            const char esc = take();
            switch (esc) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xd800 && cp <= 0xdbff && text_.substr(pos_, 2) == "\\u") {
                        pos_ += 2;
                        const unsigned low = hex4();
                        if (low < 0xdc00 || low > 0xdfff) fail("bad surrogate pair");
                        // Each half carries ten bits above the base 0x10000: d83d and de00 give
                        // 0x10000 + 0xf400 + 0x200 = 0x1f600.
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: fail("bad escape");
            }
        }
    }

    bool read_bool() {
        skip_blanks();
        if (text_.substr(pos_, 4) == "true") {
            pos_ += 4;
            return true;
        }
        if (text_.substr(pos_, 5) == "false") {
            pos_ += 5;
            return false;
        }
        fail("expected true or false");
    }

    std::int32_t read_int32() {
        skip_blanks();
        std::size_t end = pos_;
        if (end < text_.size() && text_[end] == '-') ++end;
        const std::size_t digits = end;
        while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
        // Catches a lone '-' as well as text with no digits.
        if (end == digits) fail("expected an integer");
        std::int32_t value = 0;
        const auto [ptr, ec] = std::from_chars(text_.data() + pos_, text_.data() + end, value);
        // from_chars reports overflow instead of wrapping, so 2147483648 is refused. The cursor
        // has not moved yet, so the offset points at the start of the number.
        if (ec != std::errc() || ptr != text_.data() + end) fail("integer out of the 32-bit range");
        pos_ = end;
        // Without this check 1.5 would be read as 1 and then rejected by the caller with a
        // misleading message about a missing comma.
        const char next = peek();
        if (next == '.' || next == 'e' || next == 'E') fail("expected an integer");
        return value;
    }

    std::vector<std::string> read_strings() {
        std::vector<std::string> out;
        expect('[');
        skip_blanks();
        if (peek() == ']') {
            ++pos_;
            return out;
        }
        for (;;) {
            out.push_back(read_string());
            skip_blanks();
            const char next = take();
            if (next == ']') return out;
            if (next != ',') fail("expected ',' or ']'");
        }
    }

    // Skips any JSON value, nested ones included, without recursion.
    void skip_value() {
        // Serves as an explicit stack, so deep nesting uses heap memory and not the call stack.
        // For {"a":[1,2]} it holds '}' and then ']', and is popped in reverse order as the
        // brackets close.
        std::vector<char> open;  // the closing brackets still owed
        for (;;) {
            skip_blanks();
            const char ch = peek();
            if (ch == '{' || ch == '[') {
                ++pos_;
                open.push_back(ch == '{' ? '}' : ']');
                skip_blanks();
                // An empty container is already a finished value, so it drops through to the
                // closing loop below.
                if (peek() == open.back()) {
                    ++pos_;
                    open.pop_back();
                } else {
                    if (open.back() == '}') {
                        // Inside an object the key and colon are consumed first, leaving the
                        // cursor at a value, as the outer loop expects.
                        read_string();
                        expect(':');
                    }
                    continue;
                }
            } else if (ch == '"') {
                read_string();
            } else if (text_.substr(pos_, 4) == "true" || text_.substr(pos_, 4) == "null") {
                pos_ += 4;
            } else if (text_.substr(pos_, 5) == "false") {
                pos_ += 5;
            } else if (ch == '-' || (ch >= '0' && ch <= '9')) {
                const std::size_t start = pos_;
                while (pos_ < text_.size() && (std::string_view("+-.eE0123456789").find(text_[pos_]) !=
                                               std::string_view::npos))
                    ++pos_;
                if (pos_ == start) fail("bad number");
            } else {
                fail("expected a value");
            }
            // After a value: close finished containers, or go on to the next element.
            for (;;) {
                // Returns before touching the separator that follows, because read() takes that
                // ',' or '}' itself.
                if (open.empty()) return;
                skip_blanks();
                const char next = take();
                if (next == open.back()) {
                    open.pop_back();
                    // The container just closed is itself a value of its parent, so the same check
                    // runs again one level up.
                    continue;
                }
                if (next != ',') fail("expected ',' or a closing bracket");
                if (open.back() == '}') {
                    read_string();
                    expect(':');
                }
                break;
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

// Empty text is an error, not a default state, since the opening brace is required.
UserState parse_user_state(std::string_view json) { return StateReader(json).read(); }
