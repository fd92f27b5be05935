#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "output.pb.h"

// What the naive Bayes classifiers share: class labels, counts, priors and
// the step from per-class log-probabilities to the output.
namespace ko::nb {

// More classes than this are refused at construction and at load.
inline constexpr int32_t kMaxClasses = 1 << 16;

// Refuses (std::invalid_argument) fewer than one class or more than kMaxClasses.
void check_classes(const char* model, int32_t n_classes);

// The memory one record may add (bytes): each categorical value not seen
// before adds a row of one count per class (`bytes_per_class` each) and some
// kBytesPerCode of its own, and a record holds at most categorical_count new
// values. 2^26 bytes (64 MiB) take 4096 new values at 4096 classes of 4-byte
// counts.
inline constexpr int64_t kMaxBytesPerRecord = int64_t{1} << 26;
inline constexpr int64_t kBytesPerCode = 64;
// Refuses (std::invalid_argument), after check_classes, a layout of so many
// categorical values that one record could add more than kMaxBytesPerRecord.
void check_growth(const char* model, int32_t n_classes, int32_t categorical_count, int64_t bytes_per_class);
// Refuses (std::invalid_argument) a label whose truncation is not a class
// index: outside (-1, n_classes), NaN or infinite.
void check_label(float label, int32_t n_classes);
// The class index of a label that check_label accepted.
inline std::size_t class_of(float label) { return static_cast<std::size_t>(static_cast<int32_t>(label)); }

// The key of a category value: its low 32 bits.
inline int32_t key_of(int64_t value) { return static_cast<int32_t>(static_cast<std::uint32_t>(value)); }

// Counters are stored as 32-bit signed integers but count as unsigned: they
// wrap at 2^32 instead of overflowing.
inline void count_up(int32_t& counter) {
    counter = static_cast<int32_t>(static_cast<std::uint32_t>(counter) + 1u);
}
inline std::uint32_t count_of(int32_t counter) { return static_cast<std::uint32_t>(counter); }

// Sum of the class counts.
std::uint64_t total_count(std::span<const int32_t> class_counts);

// ln(count / total) in double precision, rounded to single.
float log_prior(int32_t count, std::uint64_t total);

// Normalises the log-probabilities lp (one per class, at least one) into
// probabilities and writes score (the last class's), class_probabilities and
// predicted_class (the first largest). s = sum of e^lp, p = e^(lp - ln s);
// only when s comes out 0, subnormal or infinite is the largest lp
// subtracted first.
void write_prediction(std::span<float> lp, output::Output& result);
// The same output for 1/n_classes each: a model that has learned nothing.
void write_uniform(int32_t n_classes, output::Output& result);

}  // namespace ko::nb
