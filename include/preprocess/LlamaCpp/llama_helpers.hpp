#pragma once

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

// Threads the engines ask of the library for each call: its default count
// (GGML_DEFAULT_N_THREADS), and no more than the cores this process may run
// on. The library's worker threads spin while they wait for each other, so
// more threads than free cores slow every call many times over.
int engine_threads();

// Passes the libraries' warnings and errors to standard error and drops
// their progress lines (the log callback of llama.cpp and mtmd).
void library_log(ggml_log_level level, const char* text, void* user_data);

// {data directory}/models/{model_id}; the id is used unchanged, so it may
// name a file in a subfolder.
std::string model_path(std::string_view model_id);

// The tokens of `text` (with the special tokens the vocabulary prescribes
// when `add_special`; special-token text is read as plain text unless
// `parse_special`).
std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool add_special,
                                  bool parse_special);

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
