#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>

// L2 normalisation of `n` floats from `inp` into `out` (which may equal
// `inp`): squares summed in double precision, then every value scaled by
// 1 / norm. A zero vector stays zero; n <= 0 does nothing.
void llama_embd_normalize(const float* inp, float* out, int n);

namespace ko::llama {

// The process-wide llama.cpp backend, shared by the embedding and the
// generation engines: the first user initialises it, the last one to go
// releases it. Engines are made and destroyed under the Python interpreter
// lock, one thread at a time, so the count needs no lock of its own.
class BackendUse {
public:
    BackendUse();
    ~BackendUse();
    BackendUse(const BackendUse&) = delete;
    BackendUse& operator=(const BackendUse&) = delete;

    // Live users of the backend in this process.
    static int users();
};

// The log callback of llama.cpp and mtmd: drops every line. What made a load
// or a step fail reaches the caller in our exception (a model that cannot be
// loaded names its path); nothing is written on standard output or error.
void library_log(ggml_log_level level, const char* text, void* user_data);

// {data directory}/models/{model_id}. A model id names a file directly in
// the models folder: an id holding a path separator ('/' or '\\') or a NUL,
// and the ids "." and "..", are refused (std::invalid_argument) before any
// file is opened.
std::string model_path(std::string_view model_id);

// The tokens of `text` (with the special tokens the vocabulary prescribes
// when `add_special`; special-token text is read as plain text unless
// `parse_special`).
std::vector<llama_token> tokenize(const llama_vocab* vocab, std::string_view text, bool add_special,
                                  bool parse_special);

// Bytes read per kept token, at first: some four times what a text usually
// takes (about 4 bytes per token).
inline constexpr std::size_t kFirstBytesPerKeptToken = 16;
// The most read per kept token: beyond any piece of a vocabulary, so that a
// text stopping short of this many tokens in that many bytes is one of long
// runs the tokenizer drops or folds into one unknown token.
inline constexpr std::size_t kMostBytesPerKeptToken = 256;

// The first `keep` tokens of `text`, as tokenize() gives them, tokenising only
// a head of the text: kFirstBytesPerKeptToken bytes per kept token, twice as
// many each time the head gives no more than a few tokens past `keep`, at most
// kMostBytesPerKeptToken per kept token. A head ends at a character boundary
// and well past the last kept token, so the kept tokens are those the whole
// text begins with; a text of any length costs the same.
std::vector<llama_token> tokenize_head(const llama_vocab* vocab, std::string_view text, std::size_t keep,
                                       bool add_special, bool parse_special);

// The text of one token; special tokens render as nothing. A piece longer
// than the first guess is read again with the size the library asks for.
std::string token_piece(const llama_vocab* vocab, llama_token token);

// A token batch of fixed capacity, one sequence id per token, freed on
// every path.
class Batch {
public:
    explicit Batch(int32_t capacity);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void clear() { batch_.n_tokens = 0; }
    // Appends `token` at `pos` in sequence 0; `output` asks for its logits or
    // embedding.
    void add(llama_token token, llama_pos pos, bool output);
    void set_output(int32_t index, bool output) { batch_.logits[index] = output ? 1 : 0; }
    int32_t size() const { return batch_.n_tokens; }
    int32_t capacity() const { return capacity_; }
    llama_batch& get() { return batch_; }

private:
    llama_batch batch_;
    int32_t capacity_;
};

}  // namespace ko::llama
