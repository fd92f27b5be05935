#pragma once

// The contract every persisted class keeps. Each family group's unit
// (contract_<group>_test.cpp) holds the samples of its classes and checks
// them with one KO_CONTRACT_CLASSES line per hierarchy; contract_test.cpp
// checks that every registered class is checked somewhere.
//
// For every class, on fresh and trained instances of each of its variants:
//   - the id it computes is its row of the stored-id table, and its buffers
//     are headed by that id;
//   - a clone equals its source, and learning on the clone leaves the source alone;
//   - save -> load through the hierarchy's base -> save gives the same bytes;
//   - a clone and a loaded copy go on exactly like the source: same outputs
//     on further records, learning in between;
//   - damaged buffers load or throw the loader's error, never crash;
//   - a damaged frame and a refused stored state fail with their codes;
//   - a refused record changes nothing;
//   - a record with bad values (NaN, infinities, far-out values, labels out of
//     range) is refused before anything changes, or taken harmlessly: the
//     outputs that would have been finite stay finite and learning goes on;
//   - it never equals an object of another class of its hierarchy;
//   - a composite (a model that holds models) stopped by Ctrl-C at any of the
//     interruption points of a learn is left exactly as the tree stood at
//     that point of the same learn run to its end (unwinding changes
//     nothing), and learns on. Whether the tree at each such point keeps the
//     per-member rule (every leaf as before or as after each of its calls,
//     the composite's own state agreeing with what they did) is checked for
//     every composite class in composite_stopping_test.cpp, whose leaves
//     are probes that see their calls.
//
// A new hierarchy (the bandits, the contextual bandits) joins with a Drive
// specialisation below. The checks that do the heavy work (damaged buffers,
// copies going on alike) are compiled once per hierarchy, not per class.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/diagnostics.hpp"
#include "common/interrupt.hpp"
#include "common/model.hpp"
#include "common/persist/persist.hpp"
#include "contract_samples.hpp"
#include "hex_bytes.hpp"
#include "mutation.hpp"
#include "preprocess/preprocessor.hpp"

namespace ko::testing {

namespace {

using struct_pack::err_code;

template <class List>
struct types_of;
template <class... Classes>
struct types_of<ko::persist::class_list<Classes...>> {
    using type = ::testing::Types<Classes...>;
};
template <class List>
using types_of_t = typename types_of<List>::type;

template <class T>
using base_of = typename T::persist_base_type;

std::string bits(float x) {
    std::string out(sizeof x, '\0');
    std::memcpy(out.data(), &x, sizeof x);
    return out;
}

std::string describe(const dimensions& d) {
    return std::to_string(d.numeric_count) + " " + std::to_string(d.categ_count) + " " +
           std::to_string(d.text_count) + " " + std::to_string(d.image_count) + " " +
           std::to_string(d.first_flag) + std::to_string(d.second_flag) + std::to_string(d.third_flag);
}

// Equal byte strings, or where they first differ.
::testing::AssertionResult same_bytes(const std::string& a, const std::string& b) {
    if (a == b) return ::testing::AssertionSuccess();
    const auto at = static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
    return ::testing::AssertionFailure() << a.size() << " and " << b.size() << " bytes, first difference at byte "
                                         << at << ": " << hex(std::string_view(a).substr(at, 12)) << " | "
                                         << hex(std::string_view(b).substr(at, 12));
}

// ---- how the checks drive each hierarchy ----------------------------------------------------

template <class Base>
struct Drive;

template <>
struct Drive<Model> {
    static constexpr std::string_view hierarchy = "Model";
    using Item = input_data;
    static std::unique_ptr<Model> load(const std::string& b) { return Model::deserialize(b); }
    static std::unique_ptr<Model> copy(Model& m) { return std::unique_ptr<Model>(m.clone()); }
    // Also checks the binding's route: the same bytes, written into storage
    // of the measured size.
    static std::string save(Model& m) {
        std::string bytes = m.serialize();
        const auto image = m.measure_state();
        std::string into(image.size(), '\x5A');
        image.write_to(into);
        EXPECT_TRUE(same_bytes(into, bytes)) << "written into storage of the measured size";
        return bytes;
    }
    static void learn(Model& m, const Item& r) { m.learn_one(r); }
    static std::string observe(Model& m, const Item& r, std::size_t) {
        output::Output o;
        m.predict_one(r, o);
        return o.SerializeAsString();
    }
    static std::string shape(const Model& m) { return describe(m.get_dimensions()); }
    // Which outputs are finite numbers, one flag per number.
    static std::vector<bool> finite(const std::string& observed) {
        output::Output o;
        o.ParseFromString(observed);
        std::vector<bool> out;
        if (o.has_score()) out.push_back(std::isfinite(o.score()));
        for (float x : o.class_probabilities()) out.push_back(std::isfinite(x));
        for (float x : o.feature_score()) out.push_back(std::isfinite(x));
        for (float x : o.embeddings()) out.push_back(std::isfinite(x));
        return out;
    }
    // What the bindings run before each call.
    static void check(const Model& m, const Item& r) {
        m.check_record(r, true);
        m.check_record(r, false);
    }
    // The entry check and the call agree, and nothing changes.
    static void expect_refused(Model& m, const Refusal& r) {
        const std::string before = m.serialize();
        EXPECT_THROW(m.check_record(r.record, true), std::invalid_argument) << "check_record, learning";
        EXPECT_THROW(m.learn_one(r.record), std::invalid_argument) << "learn_one";
        const std::string after_learning = m.serialize();
        EXPECT_TRUE(same_bytes(after_learning, before)) << "after learn_one";
        if (!r.on_predict) return;
        EXPECT_THROW(m.check_record(r.record, false), std::invalid_argument) << "check_record, predicting";
        output::Output o;
        EXPECT_THROW(m.predict_one(r.record, o), std::invalid_argument) << "predict_one";
        EXPECT_TRUE(same_bytes(m.serialize(), after_learning)) << "after predict_one";
    }
};

template <>
struct Drive<PreProcessor> {
    static constexpr std::string_view hierarchy = "PreProcessor";
    using Item = input_data;
    static std::unique_ptr<PreProcessor> load(const std::string& b) { return PreProcessor::deserialize(b); }
    static std::unique_ptr<PreProcessor> copy(PreProcessor& p) { return std::unique_ptr<PreProcessor>(p.clone()); }
    static std::string save(PreProcessor& p) { return p.serialize(); }
    static void learn(PreProcessor& p, const Item& r) {
        input_data copy = r;
        p.learn_one(copy);
    }
    static std::string observe(PreProcessor& p, const Item& r, std::size_t) {
        input_data copy = r;
        p.transform_one(copy);
        std::string out;
        for (float x : copy.numeric) out += bits(x);
        return out;
    }
    static std::vector<bool> finite(const std::string& observed) {
        std::vector<bool> out;
        for (std::size_t at = 0; at + sizeof(float) <= observed.size(); at += sizeof(float)) {
            float x;
            std::memcpy(&x, observed.data() + at, sizeof x);
            out.push_back(std::isfinite(x));
        }
        return out;
    }
    static std::string shape(const PreProcessor& p) {
        return describe(p.get_input_dimensions()) + " -> " + describe(p.get_output_dimensions());
    }
    // Neither the preprocessor nor the record changes.
    static void expect_refused(PreProcessor& p, const Refusal& r) {
        const std::string before = p.serialize();
        input_data copy = r.record;
        EXPECT_THROW(p.learn_one(copy), std::invalid_argument) << "learn_one";
        EXPECT_EQ(copy.numeric, r.record.numeric) << "the record after learn_one";
        const std::string after_learning = p.serialize();
        EXPECT_TRUE(same_bytes(after_learning, before)) << "after learn_one";
        if (!r.on_predict) return;
        copy = r.record;
        EXPECT_THROW(p.transform_one(copy), std::invalid_argument) << "transform_one";
        EXPECT_EQ(copy.numeric, r.record.numeric) << "the record after transform_one";
        EXPECT_TRUE(same_bytes(p.serialize(), after_learning)) << "after transform_one";
    }
};

// The metrics, the drift detectors and the bandits are driven from their
// groups' units (contract_core_test.cpp, contract_bandits_test.cpp).

// ---- samples --------------------------------------------------------------------------------

// A sample with everything the checks need, or a compile error that says what is missing.
template <class T>
struct SampleOf {
    using S = Sample<T>;
    using D = Drive<base_of<T>>;
    static_assert(requires { std::string_view(S::name); },
                  "a contract sample names its class's row of kStoredIds: static constexpr std::string_view name");
    static_assert(requires { std::size(S::variants); },
                  "a contract sample lists its variants: static constexpr const char* variants[]");
    static_assert(requires(std::size_t v) {
        { S::make(v) } -> std::same_as<std::unique_ptr<T>>;
    }, "a contract sample makes fresh instances: static std::unique_ptr<T> make(std::size_t variant)");
    static_assert(requires(std::size_t v) {
        { S::record(v, v) } -> std::convertible_to<typename D::Item>;
    }, "a contract sample makes records: static Item record(std::size_t variant, std::size_t i)");
    static_assert(requires { std::size_t{S::warm_up} + std::size_t{S::follow_up}; },
                  "a contract sample says how many records it learns: warm_up and follow_up");
    static_assert(requires(std::size_t v) { S::refused(v); } || requires { S::skip_refused; } ||
                      requires { D::skip_refused; },
                  "a contract sample lists refused records (refused(variant)) or says why none (skip_refused)");
    static_assert(requires { S::bad_states(); } || requires { S::skip_bad_states; },
                  "a contract sample lists stored states its load refuses (bad_states()) or says why none "
                  "(skip_bad_states)");

    static constexpr std::size_t variants = std::size(S::variants);
    static constexpr bool draws = requires { S::draws_from_c_rand; };

    // The records of a variant's stream, by position.
    static std::function<typename D::Item(std::size_t)> stream(std::size_t variant) {
        return [variant](std::size_t i) -> typename D::Item { return S::record(variant, i); };
    }

    static std::unique_ptr<T> trained(std::size_t variant) {
        auto object = S::make(variant);
        for (std::size_t i = 0; i < S::warm_up; ++i) D::learn(*object, S::record(variant, i));
        return object;
    }

    // Each variant fresh, then after its warm-up records.
    struct State {
        std::string label;
        std::size_t variant;
        std::size_t learned;  // records learned so far; the stream goes on from here
        std::unique_ptr<T> object;
    };
    static std::vector<State> states() {
        std::vector<State> out;
        for (std::size_t v = 0; v < variants; ++v) {
            out.push_back({std::string(S::variants[v]) + ", fresh", v, 0, S::make(v)});
            out.push_back({std::string(S::variants[v]) + ", after " + std::to_string(S::warm_up) + " records", v,
                           S::warm_up, trained(v)});
        }
        return out;
    }
};

struct SampleName {
    template <class T>
    static std::string GetName(int) {
        return std::string(Sample<T>::name);
    }
};

const StoredId* stored_row(std::string_view hierarchy, std::string_view name) {
    for (const auto& row : kStoredIds)
        if (row.hierarchy == hierarchy && row.name == name) return &row;
    return nullptr;
}

std::uint32_t head_word(const std::string& b) {
    std::uint32_t word = 0;
    std::memcpy(&word, b.data(), std::min<std::size_t>(4, b.size()));
    return word;
}

// The code of the loader's error, or ok; another exception is a failure
// whose text goes to `other`.
template <class D>
err_code load_code(const std::string& buffer, std::string* other = nullptr) {
    try {
        D::load(buffer);
    } catch (const ko::persist::load_error& e) {
        return e.error();
    } catch (const std::exception& e) {
        if (other != nullptr) *other = std::string(typeid(e).name()) + ": " + e.what();
        return static_cast<err_code>(-1);
    }
    return err_code::ok;
}

// Runs `f`; an exception is an acceptable outcome (a damaged object may
// refuse records or settings), a crash is not.
template <class F>
void tolerating(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

// Lines a damaged object prints are not the test's output.
class QuietDiagnostics {
public:
    QuietDiagnostics() : previous_(ko::diag::set_sink([](ko::diag::Channel, std::string_view) {})) {}
    ~QuietDiagnostics() { ko::diag::set_sink(std::move(previous_)); }

private:
    ko::diag::Sink previous_;
};

// What became of a run of damaged buffers.
struct DamageReport {
    int loaded = 0;
    int wrong_refusals = 0;  // refused with another exception than the loader's error
    std::string first_wrong_refusal;
    int unstable = 0;  // loaded, but saving it gave bytes that do not load back to themselves
    std::string first_unstable;
};

template <class Base>
using Stream = std::function<typename Drive<Base>::Item(std::size_t)>;

// Loads damaged copies of `valid` through the base, and uses what loads
// (unless `use` is false): forty records of its stream from `from` on
// (checked, predicted, learned), a clone and a comparison, a save and a load.
template <class Base>
DamageReport damage(const std::string& valid, const Stream<Base>& stream, std::size_t from, bool use, bool must_load,
                    int rounds, std::uint32_t seed) {
    using D = Drive<Base>;
    DamageReport report;
    QuietDiagnostics quiet;
    expect_mutations_safe(
        valid,
        [&](std::string& b) {
            std::unique_ptr<Base> m;
            try {
                m = D::load(b);
            } catch (const ko::persist::load_error&) {
                throw;
            } catch (const std::exception& e) {
                if (report.wrong_refusals++ == 0)
                    report.first_wrong_refusal = std::string(typeid(e).name()) + ": " + e.what();
                throw;
            }
            ++report.loaded;
            // What loads is written in a form that loads back to the same bytes.
            const std::string saved = D::save(*m);
            try {
                const std::string again = D::save(*D::load(saved));
                if (again != saved && report.unstable++ == 0)
                    report.first_unstable = same_bytes(again, saved).message();
            } catch (const std::exception& e) {
                if (report.unstable++ == 0) report.first_unstable = std::string("reload refused: ") + e.what();
            }
            // A class whose settings name an outside party (a server, and how
            // long to wait for it) is not driven in whatever state damage left.
            if (!use) return;
            for (std::size_t k = 0; k < 40; ++k) {
                const auto r = stream(from + k);
                if constexpr (requires { D::check(*m, r); }) tolerating([&] { D::check(*m, r); });
                tolerating([&] { D::observe(*m, r, k); });
                tolerating([&] { D::learn(*m, r); });
            }
            tolerating([&] {
                auto copy = D::copy(*m);
                (void)(*copy == *m);
            });
            tolerating([&] { D::load(D::save(*m)); });
        },
        rounds, seed, must_load);
    return report;
}

// Both go on alike over `n` further records from `from` on: the same output
// at each step, learning in between, and the same state at the end. A class
// that draws from the C library's process-wide generator (`draws`) gets the
// same draws in both copies.
template <class Base>
void expect_go_on_alike(Base& source, Base& other, const Stream<Base>& stream, bool draws, std::size_t from,
                        std::size_t n) {
    using D = Drive<Base>;
    auto same_draws = [&](std::size_t step) {
        if (draws) std::srand(static_cast<unsigned>(step) + 1u);
    };
    for (std::size_t k = 0; k < n; ++k) {
        const auto r = stream(from + k);
        const std::string expected = D::observe(source, r, k);
        const std::string seen = D::observe(other, r, k);
        if (expected != seen) {
            ADD_FAILURE() << "the outputs differ at record " << from + k << ": " << same_bytes(seen, expected).message();
            return;
        }
        same_draws(k);
        D::learn(source, r);
        same_draws(k);
        D::learn(other, r);
    }
    EXPECT_TRUE(same_bytes(D::save(other), D::save(source))) << "after " << n << " more records";
    EXPECT_TRUE(other == source);
}

// Records made from a good one by putting bad values in: NaN, the
// infinities and values near the float's limit, alone, everywhere, and after a
// far-out first value that a preprocessor in front would learn; and labels a
// model cannot learn.
inline std::vector<std::pair<std::string, input_data>> bad_value_records(const input_data& good) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<const char*, float> values[] = {
        {"NaN", std::numeric_limits<float>::quiet_NaN()}, {"+inf", inf}, {"-inf", -inf}, {"3e38", 3e38f}, {"-3e38", -3e38f}};
    std::vector<std::pair<std::string, input_data>> out;
    if (!good.numeric.empty()) {
        for (const auto& [name, x] : values) {
            input_data r = good;
            r.numeric.front() = x;
            out.emplace_back(std::string("the first value ") + name, std::move(r));
            r = good;
            std::fill(r.numeric.begin(), r.numeric.end(), x);
            out.emplace_back(std::string("every value ") + name, std::move(r));
            if (good.numeric.size() < 2) continue;
            r = good;
            r.numeric.front() = 1e30f;
            r.numeric.back() = x;
            out.emplace_back(std::string("a first value of 1e30, the last ") + name, std::move(r));
        }
    }
    const std::pair<const char*, float> labels[] = {
        {"NaN", std::numeric_limits<float>::quiet_NaN()}, {"+inf", inf}, {"-inf", -inf}, {"3e38", 3e38f},
        {"1e30", 1e30f}, {"-1", -1.0f}, {"-100", -100.0f}, {"7", 7.0f}, {"1e6", 1e6f}};
    for (const auto& [name, y] : labels) {
        input_data r = good;
        r.label = y;
        out.emplace_back(std::string("the label ") + name, std::move(r));
    }
    return out;
}

// Each bad record, learned and predicted by its own copy of `source`: it is
// refused with std::invalid_argument and the copy unchanged, or taken; then
// the copy goes on over `n` records of the stream from `from` on, and every
// output that a copy which never saw the bad record gives as a finite number
// is finite, every record that copy learns is learned, and the copy saves and
// loads back.
template <class Base>
void expect_bad_values_harmless(Base& source, const Stream<Base>& stream, bool draws, std::size_t from, std::size_t n) {
    using D = Drive<Base>;
    auto same_draws = [&](std::size_t step) {
        if (draws) std::srand(static_cast<unsigned>(step) + 1u);
    };
    struct Step {
        bool observed = false;
        std::vector<bool> finite;
        bool learned = false;
    };
    // The stream as a copy goes on over it; `clean` is what it must match.
    auto go_on = [&](Base& m, const std::vector<Step>* clean, const std::string& what) {
        std::vector<Step> steps(n);
        for (std::size_t k = 0; k < n; ++k) {
            const auto r = stream(from + k);
            Step& s = steps[k];
            try {
                s.finite = D::finite(D::observe(m, r, k));
                s.observed = true;
            } catch (const std::exception& e) {
                if (clean != nullptr && (*clean)[k].observed) {
                    ADD_FAILURE() << what << ": record " << k << " after it is no longer predicted: " << e.what();
                    return steps;
                }
            }
            if (clean != nullptr && s.observed && (*clean)[k].observed) {
                const auto& want = (*clean)[k].finite;
                for (std::size_t i = 0; i < want.size() && i < s.finite.size(); ++i)
                    if (want[i] && !s.finite[i]) {
                        ADD_FAILURE() << what << ": output " << i << " of record " << k
                                      << " after it is not a finite number";
                        return steps;
                    }
            }
            same_draws(k);
            try {
                D::learn(m, r);
                s.learned = true;
            } catch (const std::exception& e) {
                if (clean != nullptr && (*clean)[k].learned) {
                    ADD_FAILURE() << what << ": record " << k << " after it is no longer learned: " << e.what();
                    return steps;
                }
            }
        }
        return steps;
    };
    const std::vector<Step> clean = [&] {
        auto copy = D::copy(source);
        return go_on(*copy, nullptr, "");
    }();
    QuietDiagnostics quiet;
    for (const auto& [what, bad] : bad_value_records(stream(from))) {
        auto m = D::copy(source);
        const std::string before = D::save(*m);
        same_draws(n);
        try {
            D::learn(*m, bad);
        } catch (const std::invalid_argument&) {
            if (!same_bytes(D::save(*m), before)) ADD_FAILURE() << what << ": refused by learning, yet the state changed";
        } catch (const std::exception& e) {
            ADD_FAILURE() << what << ": learning threw " << typeid(e).name() << " instead of refusing: " << e.what();
        }
        const std::string after_learning = D::save(*m);
        try {
            (void)D::observe(*m, bad, 0);
        } catch (const std::invalid_argument&) {
            if (!same_bytes(D::save(*m), after_learning))
                ADD_FAILURE() << what << ": refused by prediction, yet the state changed";
        } catch (const std::exception& e) {
            ADD_FAILURE() << what << ": predicting threw " << typeid(e).name() << " instead of refusing: " << e.what();
        }
        go_on(*m, &clean, what);
        try {
            const std::string saved = D::save(*m);
            if (!same_bytes(D::save(*D::load(saved)), saved)) ADD_FAILURE() << what << ": does not load back alike";
        } catch (const std::exception& e) {
            ADD_FAILURE() << what << ": its state does not save and load back: " << e.what();
        }
    }
}

// ---- the checks -----------------------------------------------------------------------------

template <class T>
class Contract : public ::testing::Test {
protected:
    using Sm = SampleOf<T>;
    using S = typename Sm::S;
    using D = typename Sm::D;
};

TYPED_TEST_SUITE_P(Contract);

TYPED_TEST_P(Contract, StoredIdIsItsTableRow) {
    using Sm = typename TestFixture::Sm;
    using D = typename TestFixture::D;
    const StoredId* row = stored_row(D::hierarchy, Sm::S::name);
    ASSERT_NE(row, nullptr) << "no row " << D::hierarchy << " / " << Sm::S::name << " in kStoredIds";
    EXPECT_EQ(ko::persist::class_id<TypeParam>(), row->id)
        << std::hex << "computes 0x" << ko::persist::class_id<TypeParam>() << ", the table says 0x" << row->id;
    EXPECT_EQ(TypeParam().get_struct_pack_id(), row->id);
    EXPECT_NE(ko::persist::access::registry<base_of<TypeParam>>().find(row->id), nullptr) << "not registered";

    // A root buffer: the id with bit 0 set, a metainfo byte, the literal and its 0x00.
    const auto& literal = ko::persist::type_literal_v<TypeParam>;
    for (auto& state : Sm::states()) {
        SCOPED_TRACE(state.label);
        EXPECT_EQ(state.object->get_struct_pack_id(), row->id);
        const std::string b = D::save(*state.object);
        ASSERT_GT(b.size(), 6 + literal.size());
        EXPECT_EQ(head_word(b), row->id | 1u);
        EXPECT_EQ(static_cast<std::uint8_t>(b[4]) & ~0x18u, 0x04u) << "metainfo " << hex(b.substr(4, 1));
        EXPECT_EQ(std::memcmp(b.data() + 5, literal.data(), literal.size()), 0) << "the literal";
        EXPECT_EQ(b[5 + literal.size()], '\0');
    }
}

TYPED_TEST_P(Contract, CloneEqualsItsSourceAndIsIndependent) {
    using Sm = typename TestFixture::Sm;
    using D = typename TestFixture::D;
    for (auto& state : Sm::states()) {
        SCOPED_TRACE(state.label);
        auto& source = *state.object;
        const std::string bytes = D::save(source);
        auto copy = D::copy(source);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(typeid(*copy), typeid(TypeParam));
        EXPECT_TRUE(*copy == source);
        EXPECT_TRUE(source == *copy);
        EXPECT_EQ(D::shape(*copy), D::shape(source));
        EXPECT_TRUE(same_bytes(D::save(*copy), bytes));

        for (std::size_t k = 0; k < Sm::S::follow_up; ++k)
            D::learn(*copy, Sm::S::record(state.variant, state.learned + k));
        EXPECT_TRUE(same_bytes(D::save(source), bytes)) << "the source after its copy learned";
    }
}

TYPED_TEST_P(Contract, SaveLoadSaveGivesTheSameBytes) {
    using Sm = typename TestFixture::Sm;
    using S = typename TestFixture::S;
    using D = typename TestFixture::D;
    bool skipped = false;
    for (auto& state : Sm::states()) {
        if constexpr (requires { S::skip_reload_trained; }) {
            if (state.learned != 0) {
                skipped = true;
                continue;
            }
        }
        SCOPED_TRACE(state.label);
        auto& source = *state.object;
        const std::string bytes = D::save(source);
        const auto loaded = D::load(bytes);
        EXPECT_EQ(typeid(*loaded), typeid(TypeParam));
        EXPECT_TRUE(*loaded == source);
        EXPECT_TRUE(source == *loaded);
        EXPECT_EQ(D::shape(*loaded), D::shape(source));
        EXPECT_TRUE(same_bytes(D::save(*loaded), bytes));
    }
    if constexpr (requires { S::skip_reload_trained; }) {
        if (skipped) GTEST_SKIP() << "trained instances: " << S::skip_reload_trained;
    }
}

TYPED_TEST_P(Contract, CloneGoesOnLikeTheSource) {
    using Sm = typename TestFixture::Sm;
    using D = typename TestFixture::D;
    for (auto& state : Sm::states()) {
        SCOPED_TRACE(state.label);
        auto copy = D::copy(*state.object);
        expect_go_on_alike<base_of<TypeParam>>(*state.object, *copy, Sm::stream(state.variant), Sm::draws,
                                               state.learned, Sm::S::follow_up);
    }
}

TYPED_TEST_P(Contract, LoadedGoesOnLikeTheSource) {
    using Sm = typename TestFixture::Sm;
    using S = typename TestFixture::S;
    using D = typename TestFixture::D;
    if constexpr (requires { S::skip_goes_on_after_load; }) {
        GTEST_SKIP() << S::skip_goes_on_after_load;
    } else {
        for (auto& state : Sm::states()) {
            SCOPED_TRACE(state.label);
            auto loaded = D::load(D::save(*state.object));
            expect_go_on_alike<base_of<TypeParam>>(*state.object, *loaded, Sm::stream(state.variant), Sm::draws,
                                                   state.learned, S::follow_up);
        }
    }
}

TYPED_TEST_P(Contract, DamagedBuffersLoadOrThrowTheLoadError) {
    using Sm = typename TestFixture::Sm;
    using D = typename TestFixture::D;
    if constexpr (requires { Sm::S::skip_damaged_buffers; }) {
        GTEST_SKIP() << Sm::S::skip_damaged_buffers;
    }
    struct Run {
        std::string label;
        int rounds;
        bool must_load;
        DamageReport report;
    };
    std::vector<Run> runs;
    // A default object need not be a state its class accepts.
    constexpr bool use = !requires { Sm::S::skip_use_after_damage; };
    TypeParam blank;
    runs.push_back({"a default object", 400, false,
                    damage<base_of<TypeParam>>(D::save(blank), Sm::stream(0), Sm::S::warm_up, use, false, 400, 7)});
    std::uint32_t seed = 20240601;
    for (auto& state : Sm::states()) {
        const int rounds = state.learned == 0 ? 1000 : 3000;
        runs.push_back({state.label, rounds, true,
                        damage<base_of<TypeParam>>(D::save(*state.object), Sm::stream(state.variant),
                                                   Sm::S::warm_up, use, true, rounds, seed++)});
    }
    for (const auto& [label, rounds, must_load, report] : runs) {
        SCOPED_TRACE(label);
        // Damage that keeps a state coherent (a count, a value, a threshold)
        // must still load: the load checks refuse only what cannot work.
        if (must_load) {
            EXPECT_GE(report.loaded * 30, rounds) << report.loaded << " of " << rounds << " loaded";
        }
        EXPECT_EQ(report.wrong_refusals, 0) << "refusals with another error than the loader's, the first: "
                                            << report.first_wrong_refusal;
        EXPECT_EQ(report.unstable, 0) << "loaded damaged states that do not save and load back to the same bytes, "
                                      << "the first: " << report.first_unstable;
    }
}

TYPED_TEST_P(Contract, DamagedFramesFailWithTheirCodes) {
    using Sm = typename TestFixture::Sm;
    using D = typename TestFixture::D;
    const std::string good = D::save(*Sm::trained(0));
    const auto& literal = ko::persist::type_literal_v<TypeParam>;
    auto with_word = [&](std::uint32_t word, std::string b) {
        std::memcpy(b.data(), &word, 4);
        return b;
    };
    std::string altered = good;
    altered[6] = static_cast<char>(altered[6] == '\x12' ? 0x11 : 0x12);
    std::string unterminated = good;
    unterminated[5 + literal.size()] = 'x';
    // A buffer of another class of the hierarchy, headed by this class's id.
    std::string other;
    for (const auto& entry : ko::persist::access::registry<base_of<TypeParam>>().entries())
        if (entry.id != ko::persist::class_id<TypeParam>()) {
            other = with_word(ko::persist::class_id<TypeParam>() | 1u, D::save(*entry.make()));
            break;
        }
    std::uint32_t unknown = 0x12345678;
    while (ko::persist::access::registry<base_of<TypeParam>>().find(unknown) != nullptr) unknown += 2;

    const struct {
        const char* name;
        std::string buffer;
        err_code code;
    } cases[] = {
        {"empty", "", err_code::no_buffer_space},
        {"3 bytes", good.substr(0, 3), err_code::no_buffer_space},
        {"the id alone", good.substr(0, 4), err_code::no_buffer_space},
        {"cut in the literal", good.substr(0, 7), err_code::no_buffer_space},
        {"cut after the literal", good.substr(0, 6 + literal.size()), err_code::no_buffer_space},
        {"cut in the payload", good.substr(0, good.size() - 1), err_code::no_buffer_space},
        {"an unknown id", with_word(unknown | 1u, good), err_code::unknown_type_id},
        {"a member of another type in the literal", altered, err_code::type_literal_mismatch},
        {"an unterminated literal", unterminated, err_code::type_literal_mismatch},
        {"another class's buffer under this id", other, err_code::type_literal_mismatch},
    };
    for (const auto& c : cases) {
        if (c.buffer.empty() && std::string_view(c.name) != "empty") continue;  // a hierarchy of one class
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(load_code<D>(c.buffer, &error), c.code) << error;
    }
}

TYPED_TEST_P(Contract, RefusedStoredStatesFailWithCode4) {
    using Sm = typename TestFixture::Sm;
    using S = typename TestFixture::S;
    using D = typename TestFixture::D;
    if constexpr (requires { S::skip_bad_states; }) {
        GTEST_SKIP() << S::skip_bad_states;
    } else {
        for (const auto& bad : S::bad_states()) {
            SCOPED_TRACE(bad.what);
            auto object = Sm::trained(0);
            const std::string b = bad.stored(*object);
            std::string error;
            EXPECT_EQ(load_code<D>(b, &error), err_code::invalid_buffer) << error;
        }
    }
}

TYPED_TEST_P(Contract, RefusedRecordsChangeNothing) {
    using Sm = typename TestFixture::Sm;
    using S = typename TestFixture::S;
    using D = typename TestFixture::D;
    if constexpr (requires { S::skip_refused; }) {
        GTEST_SKIP() << S::skip_refused;
    } else if constexpr (requires { D::skip_refused; }) {
        GTEST_SKIP() << D::skip_refused;
    } else {
        for (auto& state : Sm::states()) {
            for (const Refusal& r : S::refused(state.variant)) {
                SCOPED_TRACE(state.label + ": " + r.what);
                D::expect_refused(*state.object, r);
            }
        }
    }
}

TYPED_TEST_P(Contract, BadValuesAreRefusedOrHarmless) {
    using Sm = typename TestFixture::Sm;
    using S = typename TestFixture::S;
    if constexpr (requires { S::skip_bad_values; }) {
        GTEST_SKIP() << S::skip_bad_values;
    } else if constexpr (!std::same_as<typename TestFixture::D::Item, input_data>) {
        GTEST_SKIP() << "takes no records";
    } else {
        for (auto& state : Sm::states()) {
            SCOPED_TRACE(state.label);
            expect_bad_values_harmless<base_of<TypeParam>>(*state.object, Sm::stream(state.variant), Sm::draws,
                                                           state.learned, std::min<std::size_t>(S::follow_up, 100));
        }
    }
}

TYPED_TEST_P(Contract, NeverEqualsAnotherClass) {
    using Sm = typename TestFixture::Sm;
    for (auto& state : Sm::states()) {
        SCOPED_TRACE(state.label);
        for (const auto& entry : ko::persist::access::registry<base_of<TypeParam>>().entries()) {
            if (entry.id == ko::persist::class_id<TypeParam>()) continue;
            const auto other = entry.make();
            EXPECT_FALSE(*state.object == *other) << std::hex << entry.id;
            EXPECT_FALSE(*other == *state.object) << std::hex << entry.id;
        }
    }
}

// The host's check for the stopping case: records the tree at each look, or
// stops at one.
struct Looks {
    static inline Model* recorded = nullptr;
    static inline std::vector<std::string> seen;
    static inline int count = 0;
    static inline int stop_at = 0;
    static void look() {
        ++count;
        // A copy's bytes: saving may drop what a model keeps only while it
        // runs (a bandit's precise values), which would change the call.
        if (recorded != nullptr) seen.push_back(std::unique_ptr<Model>(recorded->clone())->serialize());
        if (count == stop_at) throw ko::interrupted{};
    }
};

template <class T>
constexpr bool holds_models() {
    return std::apply([](auto... mp) { return (ko::detail::holds_models<ko::persist::member_type_t<decltype(mp)>>() || ...); },
                      ko::persist::members_of<T>());
}

TYPED_TEST_P(Contract, AStoppedCompositeIsAsAtThatPointOfItsCall) {
    using Sm = typename TestFixture::Sm;
    using S = typename TestFixture::S;
    using D = typename TestFixture::D;
    if constexpr (!std::same_as<base_of<TypeParam>, Model> || !holds_models<TypeParam>()) {
        GTEST_SKIP() << "not a composite";
    } else {
        struct Installed {
            Installed() { ko::set_interrupt_check(&Looks::look); }
            ~Installed() {
                ko::set_interrupt_check(nullptr);
                Looks::recorded = nullptr;
                Looks::seen.clear();
                Looks::count = Looks::stop_at = 0;
            }
        } installed;
        for (auto& state : Sm::states()) {
            SCOPED_TRACE(state.label);
            const input_data r = S::record(state.variant, state.learned);
            const input_data next = S::record(state.variant, state.learned + 1);
            const auto reference = D::copy(*state.object);
            Looks::seen.clear();
            Looks::count = 0;
            Looks::recorded = reference.get();
            std::srand(7);
            try {
                D::learn(*reference, r);
            } catch (const std::invalid_argument&) {
                Looks::recorded = nullptr;
                continue;  // a record this state refuses: nothing to stop
            }
            Looks::recorded = nullptr;
            const std::vector<std::string> seen = Looks::seen;
            // Some 40 of the looks at most, the first and the last among them.
            std::vector<std::size_t> stops;
            const std::size_t stride = std::max<std::size_t>(1, seen.size() / 40);
            for (std::size_t i = 0; i < seen.size(); i += stride) stops.push_back(i);
            if (!seen.empty() && stops.back() + 1 != seen.size()) stops.push_back(seen.size() - 1);
            for (const std::size_t i : stops) {
                const auto copy = D::copy(*state.object);
                Looks::count = 0;
                Looks::stop_at = static_cast<int>(i) + 1;
                std::srand(7);
                EXPECT_THROW(D::learn(*copy, r), ko::interrupted) << "look " << i + 1;
                Looks::stop_at = 0;
                EXPECT_TRUE(same_bytes(copy->serialize(), seen[i])) << "stopped at look " << i + 1;
                D::learn(*copy, next);
            }
        }
    }
}

REGISTER_TYPED_TEST_SUITE_P(Contract, StoredIdIsItsTableRow, CloneEqualsItsSourceAndIsIndependent,
                            SaveLoadSaveGivesTheSameBytes, CloneGoesOnLikeTheSource, LoadedGoesOnLikeTheSource,
                            DamagedBuffersLoadOrThrowTheLoadError, DamagedFramesFailWithTheirCodes,
                            RefusedStoredStatesFailWithCode4, RefusedRecordsChangeNothing, BadValuesAreRefusedOrHarmless,
                            NeverEqualsAnotherClass, AStoppedCompositeIsAsAtThatPointOfItsCall);

// Checks the classes of one group of one hierarchy, and lists them for the
// test that every registered class is checked.
template <class... T>
bool list_checked() {
    (checked_classes().insert({Drive<base_of<T>>::hierarchy, ko::persist::class_id<T>()}), ...);
    return true;
}

}  // namespace
}  // namespace ko::testing

#define KO_CONTRACT_CLASSES(Hierarchy, ...)                                                \
    using Hierarchy##_checked = ::testing::Types<__VA_ARGS__>;                             \
    INSTANTIATE_TYPED_TEST_SUITE_P(Hierarchy, Contract, Hierarchy##_checked, SampleName); \
    [[maybe_unused]] const bool ko_contract_##Hierarchy##_listed = list_checked<__VA_ARGS__>()
