// The contract checks (contract.hpp) over the user Python models.

#include "contract.hpp"

#if KOLVANE_WITH_PYTHON_MODELS

#include "algorithms/projections/random_projection.hpp"
#include "algorithms/python_hosted/python_ensemble_model.hpp"
#include "algorithms/python_hosted/python_model.hpp"
#include "python_bindings.hpp"

namespace ko::testing {

// ---- Python-hosted models -----------------------------------------------------------------------

namespace samples {

// User classes in an importable module: dill saves them by reference.
inline const char* kUserClasses = R"(
class RunningMean:
    def __init__(self):
        self.n, self.total = 0, 0.0

    def learn_one(self, record):
        self.n += 1
        self.total += sum(record.numeric)

    def predict_one(self, record, result):
        result.set_score(self.total / self.n if self.n else 0.0)

    def __eq__(self, other):
        return isinstance(other, RunningMean) and (self.n, self.total) == (other.n, other.total)


class Committee:
    def __init__(self, models):
        self.models, self.n = models, 0

    def learn_one(self, record):
        self.n += 1
        for m in self.models:
            m.learn_one(record)

    def predict_one(self, record, result):
        result.set_score(self.n + sum(m.predict_one(record).embeddings[0] for m in self.models))

    def __eq__(self, other):
        return isinstance(other, Committee) and self.n == other.n
)";

// Both make functions call this before they construct a model, because the constructor gets only a
// module name and a class name and Python must be able to import them by then.
inline void user_classes() { ko::testing::define_module("kolvane_contract_users", kUserClasses); }

}  // namespace samples

// RunningMean keeps its whole state in n and total and compares both in __eq__, so two copies can
// be compared by value. It ignores the label and sums all numeric values of a record.
template <>
struct Sample<PythonModel> {
    static constexpr const char* skip_bad_values =
        "the values go to the user's Python code, which decides what it makes of them";
    static constexpr std::string_view name = "PythonModel";
    static constexpr const char* variants[] = {"a running mean over three values"};
    static std::unique_ptr<PythonModel> make(std::size_t) {
        samples::user_classes();
        // The 3 has to match the length of the records from three_values; the user class itself
        // sums a record of whatever length it is given.
        return std::make_unique<PythonModel>(3, "ns", "kolvane_contract_users", "RunningMean", "", "env");
    }
    // Record 0 is {0, 2, 5} with sum 7 and record 1 is about {0.3, 1.9, 5} with sum 7.2, so a
    // model that has learned both scores about 7.1.
    static input_data record(std::size_t, std::size_t i) { return samples::three_values(i); }
    static constexpr std::size_t warm_up = 5;
    static constexpr std::size_t follow_up = 5;
    // RunningMean would sum two values without complaint, so this refusal has to come from
    // PythonModel's own width. on_predict stays true, so prediction must refuse the record too.
    static std::vector<Refusal> refused(std::size_t) {
        return {{"two of three numeric values", samples::numeric({1.0f, 2.0f})}};
    }
    static constexpr const char* skip_bad_states = "the user object's image is the user's to judge";
    static constexpr const char* skip_damaged_buffers =
        "a damaged dill image fails with Python's own error, which reaches the caller unchanged";
};

// The Python object drives the C++ bases here: Committee.learn_one passes each record on to them,
// and its score is the number of learned records plus the first embedding of each base.
template <>
struct Sample<PythonEnsembleModel> {
    static constexpr std::string_view name = "PythonEnsembleModel";
    static constexpr const char* variants[] = {"a committee of two projections"};
    static std::unique_ptr<PythonEnsembleModel> make(std::size_t) {
        samples::user_classes();
        // Each base must yield at least one embedding, since Committee.predict_one reads
        // embeddings[0]. Their width of 3 fits the records of three_values.
        std::vector<std::shared_ptr<Model>> bases{std::make_shared<GaussianRandomProjection>(3),
                                                  std::make_shared<GaussianRandomProjection>(3)};
        return std::make_unique<PythonEnsembleModel>(bases, "ns", "kolvane_contract_users", "Committee", "", "env");
    }
    static input_data record(std::size_t, std::size_t i) { return samples::three_values(i); }
    static constexpr std::size_t warm_up = 5;
    static constexpr std::size_t follow_up = 5;
    // Unlike PythonModel, this constructor is given no record width, so the sample has no wrong
    // shape to offer.
    static constexpr const char* skip_refused = "the user class decides which records it takes";
    static constexpr const char* skip_bad_states = "the user object's image is the user's to judge";
    static constexpr const char* skip_damaged_buffers =
        "a damaged dill image fails with Python's own error, which reaches the caller unchanged";
};

namespace {

// The Sample specialisations have to stand above this list: C++ wants an explicit specialisation
// declared before its first use, and the primary template stops the build with a static_assert.
KO_CONTRACT_CLASSES(Model, PythonModel, PythonEnsembleModel);

}  // namespace
}  // namespace ko::testing

#endif  // KOLVANE_WITH_PYTHON_MODELS
