#include "preprocess/LlamaCpp/llama_helpers.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "common/kolvane_config.hpp"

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

int engine_threads() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
    return std::clamp(usable, 1, GGML_DEFAULT_N_THREADS);
}

void library_log(ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

BackendUse::BackendUse() {
    if (backend_users == 0) {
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
    return KolvaneConfig::get_instance().data_dir + "/models" + "/" + std::string(model_id);
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool add_special,
                                  bool parse_special) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 2))
        throw std::invalid_argument("text of " + std::to_string(text.size()) + " bytes is too long to tokenize");
    const auto length = static_cast<int32_t>(text.size());
    std::vector<llama_token> out(text.size() + 2);
    int32_t n = llama_tokenize(vocab, text.data(), length, out.data(), static_cast<int32_t>(out.size()), add_special,
                               parse_special);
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
