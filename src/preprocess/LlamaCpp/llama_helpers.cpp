/*
 * Shared support for the llama.cpp engines: backend lifetime, model paths, tokenizing, token text
 * and batches. BackendUse objects count their users, so the first one starts the backend and the
 * last one stops it. tokenize_head calls tokenize on growing pieces of a text, so a very long text
 * need not be read whole when only its first tokens are kept. Batch wraps the library's token
 * arrays and fills them one token at a time.
 */
#include "preprocess/LlamaCpp/llama_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/kolvane_config.hpp"

// Scales to length 1: (3, 4) has norm 5 and becomes (0.6, 0.8). A zero vector stays zero instead
// of being divided by 0. The norm is finished before the first write, so inp and out may be the
// same array.
void llama_embd_normalize(const float* inp, float* out, int n) {
    if (n <= 0) return;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += static_cast<double>(inp[i] * inp[i]);
    const double norm = std::sqrt(sum);
    const float scale = norm > 0.0 ? static_cast<float>(1.0 / norm) : 0.0f;
    for (int i = 0; i < n; ++i) out[i] = inp[i] * scale;
}

namespace ko::llama {

namespace {
int backend_users = 0;
}

// The empty body discards messages of every level, errors included.
void library_log(ggml_log_level, const char*, void*) {}

BackendUse::BackendUse() {
    if (backend_users == 0) {
        // Set before the backend starts, so that its start-up messages are dropped as well.
        llama_log_set(library_log, nullptr);
        llama_backend_init();
    }
    ++backend_users;
}

BackendUse::~BackendUse() {
    if (--backend_users == 0) llama_backend_free();
}

int BackendUse::users() { return backend_users; }

std::string model_path(std::string_view model_id) {
    // The length is given because the set contains a NUL, at which a plain C string would end.
    constexpr std::string_view kNotInAName("/\\\0", 3);
    if (model_id == "." || model_id == ".." || model_id.find_first_of(kNotInAName) != std::string_view::npos)
        throw std::invalid_argument("gguf_model_id must name a file in the models folder, without a path, got \"" +
                                    std::string(model_id.substr(0, model_id.find('\0'))) + "\"");
    return KolvaneConfig::get_instance().data_dir + "/models" + "/" + std::string(model_id);
}

std::vector<llama_token> tokenize_head(const llama_vocab* vocab, std::string_view text, std::size_t keep,
                                       bool add_special, bool parse_special) {
    // Tokens near the end of a head may differ from the whole text's (a word
    // cut in two): the head must reach this many tokens past `keep`.
    constexpr std::size_t kCutMargin = 16;
    // A keep of 0 counts as 1, since a budget of 0 could never grow by doubling.
    const std::size_t per_token = std::max<std::size_t>(keep, 1);
    const std::size_t most = per_token * kMostBytesPerKeptToken;
    std::size_t budget = per_token * kFirstBytesPerKeptToken;
    for (;;) {
        // If the budget ends after the second byte of a 3-byte character, the length moves back by
        // 2, so the tokenizer never sees half a character.
        std::size_t length = std::min(budget, text.size());
        // Back to the start of a UTF-8 character.
        while (length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
        std::vector<llama_token> tokens = tokenize(vocab, text.substr(0, length), add_special, parse_special);
        // For keep = 512, a partial text is accepted once it gives at least 529 tokens, or when
        // the budget has reached `most`. The whole text is accepted with any count.
        if (length == text.size() || tokens.size() > keep + kCutMargin || budget >= most) {
            if (tokens.size() > keep) tokens.resize(keep);
            return tokens;
        }
        budget = std::min(budget * 2, most);
    }
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, std::string_view text, bool add_special,
                                  bool parse_special) {
    // Half the range leaves room for the two extra slots below without overflowing int32_t.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 2))
        throw std::invalid_argument("text of " + std::to_string(text.size()) + " bytes is too long to tokenize");
    const auto length = static_cast<int32_t>(text.size());
    std::vector<llama_token> out(text.size() + 2);
    int32_t n = llama_tokenize(vocab, text.data(), length, out.data(), static_cast<int32_t>(out.size()), add_special,
                               parse_special);
    // A negative result is the required size negated: -40 means a second call with room for 40.
    // The minimum value signals overflow and must be caught first, as it has no positive
    // counterpart.
    if (n < 0) {
        if (n == std::numeric_limits<int32_t>::min()) throw std::runtime_error("text has too many tokens");
        out.resize(static_cast<std::size_t>(-n));
        n = llama_tokenize(vocab, text.data(), length, out.data(), static_cast<int32_t>(out.size()), add_special,
                           parse_special);
        if (n < 0) throw std::runtime_error("tokenizing a text failed");
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Tries 64 bytes, then the exact size the library asks for. Leading spaces are kept, and control
// tokens are not written out.
std::string token_piece(const llama_vocab* vocab, llama_token token) {
    std::string piece(64, '\0');
    int32_t n = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0, false);
    if (n < 0) {
        piece.resize(static_cast<std::size_t>(-n));
        n = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0, false);
        if (n < 0) throw std::runtime_error("reading the text of token " + std::to_string(token) + " failed");
    }
    piece.resize(static_cast<std::size_t>(n));
    return piece;
}

Batch::Batch(int32_t capacity) : batch_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) {}

Batch::~Batch() { llama_batch_free(batch_); }

// The library's arrays have no bounds check of their own, so the capacity is tested first. All
// tokens belong to sequence 0, the one compute_embeddings asks for.
void Batch::add(llama_token token, llama_pos pos, bool output) {
    if (batch_.n_tokens >= capacity_) throw std::logic_error("token batch is full");
    const int32_t i = batch_.n_tokens;
    batch_.token[i] = token;
    batch_.pos[i] = pos;
    batch_.n_seq_id[i] = 1;
    batch_.seq_id[i][0] = 0;
    batch_.logits[i] = output ? 1 : 0;
    ++batch_.n_tokens;
}

}  // namespace ko::llama
