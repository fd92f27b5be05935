#pragma once

// How a family of classes declares itself to the catalogue, all of it in the
// family's own folder:
//   src/.../<family>/family.cmake   its library, its sources and, for a family
//                                   over a heavy engine, its build option;
//   include/.../<family>/family.hpp a struct ko::families::<family> with its
//                                   class lists and its factory rows;
//   src/.../<family>/family.cpp     the builders of those rows.
// The build writes the list of the declared families; the catalogue collects
// their class lists and rows from it (catalogue/classes.hpp, the factories).
//
// The struct of a family holds what applies of
//     using model_classes = ko::persist::class_list<...>;  // its classes, one list
//     using preprocessor_classes = ...;                    // per hierarchy
//     using bandit_classes = ...;
//     using contextual_bandit_classes = ...;
//     // Its factory rows, each declared once: the name it answers to, for a
//     // model row the member of ModelConfig's settings it reads (an entry that
//     // carries another row's is refused), and its builder, a static member
//     // declared here and defined in the family's family.cpp.
//     static std::unique_ptr<Model> build_x(const ko::factory::ModelNode&);  // one per row
//     static constexpr ko::factory::ModelRow model_rows[] = {{name, settings case, &build_x}, ...};
//     static std::unique_ptr<PreProcessor> build_y(ko::factory::PreProcessorRequest&);
//     static constexpr ko::factory::PreProcessorRow preprocessor_rows[] = {{name, &build_y}, ...};
//     // The part factories of the bandits: empty for a name the family lacks.
//     static Bandit* build_bandit(int32_t n_arms, std::string_view name);
//     static ContextualBandit* build_contextual_bandit(int32_t n_arms, int32_t n_features, std::string_view name);
// A builder is called only for its own row, and only when the family is in
// the build: the header names no engine, so the catalogue knows the rows of a
// family left out of the build, and refuses them by name.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout_widening.hpp"
#include "common/persist/registry.hpp"
#include "config.pb.h"

class Model;
class PreProcessor;
class Bandit;
class ContextualBandit;
namespace ko::algo::metrics {
class Metric;
}

namespace ko::factory {

// One node of a model tree being built: its entry of the pre-order list (entry
// 0), the entries after it, and the record layout it will see. The catalogue,
// which builds the whole tree, builds the children and the parts a node asks for.
class ModelNode {
public:
    ModelNode(std::span<const config::ModelConfig> configs_, const config::InputConfig& input_)
        : configs(configs_),
          input(input_),
          N(input_.numerical_size()),
          C(input_.categorical_size()),
          T(input_.textual_size()),
          I(input_.imaginal_size()) {}

    std::span<const config::ModelConfig> configs;  // never empty: entry 0 is this node
    const config::InputConfig& input;
    int32_t N, C, T, I;  // numerical, categorical, text and image widths of `input`

    const config::ModelConfig& settings() const { return configs.front(); }
    const std::string& algorithm() const { return settings().algorithm(); }

    // The caller's namespace; needed only by models loaded by name from the stores.
    virtual std::optional<std::string_view> name_space() const = 0;

    // Calls. One record is expected to cost the models of a tree at most
    // ko::kMaxWorkPerRecord units of work (common/work_per_record.hpp), each
    // model counting 1 + (N + C) / ko::kValuesPerWorkUnit units a call. A node that calls a child more than once for
    // one call of its own (a copy per member, a record learned again and
    // again) says how often on average, as `calls`: the learn_one and
    // predict_one calls of that child, all its copies together, that one call
    // of the node is expected to make; `learns` is how many of them learn
    // (the same as `calls` when not given). The factory multiplies them down
    // the tree and refuses (std::invalid_argument) a tree whose total exceeds
    // the limit before it builds the models below. A count below 1 counts as
    // 1 (a learn count below 0 as 0).

    // The model described by the list from `position` on, built for `layout`.
    // A position at or past the end gives an empty slice and so "empty model
    // config".
    virtual std::unique_ptr<Model> child(std::size_t position, const config::InputConfig& layout, double calls,
                                         double learns) const = 0;
    std::unique_ptr<Model> child(std::size_t position, const config::InputConfig& layout, double calls) const {
        return child(position, layout, calls, calls);
    }
    std::unique_ptr<Model> child(std::size_t position, const config::InputConfig& layout) const {
        return child(position, layout, 1.0);
    }
    std::unique_ptr<Model> child(std::size_t position) const { return child(position, input, 1.0); }

    // Children 0..count-1 of a multi-child node, child i from position i + 1,
    // each called `calls_each` times per call of this node, `learns_each` of
    // them learning.
    virtual std::vector<std::unique_ptr<Model>> children(int32_t count, double calls_each,
                                                         double learns_each) const = 0;
    std::vector<std::unique_ptr<Model>> children(int32_t count, double calls_each) const {
        return children(count, calls_each, calls_each);
    }
    std::vector<std::unique_ptr<Model>> children(int32_t count) const { return children(count, 1.0); }

    // The child (position 1) of an ensemble that makes up to `copies` copies of
    // it, with the copies counted against the build's model budget, and all
    // copies together called `calls` times per call of this node, `learns` of
    // them learning. A count outside [min_copies, max_copies] is left to the
    // ensemble to refuse.
    virtual std::unique_ptr<Model> copied_child(int32_t copies, int32_t min_copies, int32_t max_copies,
                                                double calls, double learns) const = 0;
    std::unique_ptr<Model> copied_child(int32_t copies, int32_t min_copies, int32_t max_copies, double calls) const {
        return copied_child(copies, min_copies, max_copies, calls, calls);
    }

    // Work of this node's own for one call, beyond calling its children and
    // beyond what its calls count, in the units of ko::kMaxWorkPerRecord
    // (about a microsecond each); multiplied like the calls, and counted at
    // most ko::kMaxOwnWorkPerCall. A row whose calls cost far more than its
    // record's width says (many trees, quadratic pairs of fields) declares it
    // here; own_learning_work is the same for work that only learning does
    // (a booster's training), multiplied like the learns.
    virtual void own_work(double units) const = 0;
    virtual void own_learning_work(double units) const = 0;

    // `model` behind a min-max scaler of the whole numerical width.
    virtual std::unique_ptr<Model> behind_min_max(std::unique_ptr<Model> model) const = 0;

    // The parts a node owns besides its children, each from its part factory,
    // which refuses (std::runtime_error) a name it does not know, naming the
    // names it takes. The preprocessor for `settings`, with `layout` widened by
    // the features it adds:
    virtual std::unique_ptr<PreProcessor> preprocessor(const config::PreProcessorConfig& settings,
                                                       config::InputConfig& layout) const = 0;
    virtual std::unique_ptr<ko::algo::metrics::Metric> metric(std::string_view name) const = 0;
    virtual std::unique_ptr<Bandit> bandit(int32_t n_arms, std::string_view name) const = 0;
    virtual std::unique_ptr<ContextualBandit> contextual_bandit(int32_t n_arms, int32_t n_features,
                                                                std::string_view name) const = 0;

protected:
    ~ModelNode() = default;
};

// What a preprocessor builder sees. `layout` is the caller's copy, widened in
// place by the features the preprocessor adds.
struct PreProcessorRequest {
    const config::PreProcessorConfig& settings;
    int32_t numeric_count;
    config::InputConfig& layout;

    const std::string& name() const { return settings.preprocessor_name(); }
    int text_count() const { return layout.textual_size(); }
    int image_count() const { return layout.imaginal_size(); }
    // The numerical width of the layout, after the row's names were appended.
    int32_t widened_count() const { return layout.numerical_size(); }
    std::vector<int32_t> text_categories() const {
        return {settings.text_categories().begin(), settings.text_categories().end()};
    }
    // Encoders that turn each text (image) field into a fixed number of features.
    void widen_per_text_field(int64_t features) {
        append_field_feature_names(layout, std::vector<int64_t>(text_count(), features));
    }
    void widen_per_image_field(int64_t features) {
        append_field_feature_names(layout, std::vector<int64_t>(image_count(), features));
    }
};

// The class-count rules of a composite over classifiers, which its builder
// applies once the children are built. Each refuses (std::invalid_argument,
// naming both counts) a child whose class count is fixed (Model::class_count
// is above 0) and breaks the rule; `position` is the child's entry in the
// node's slice. A child that classifies the composite's own `n_classes`
// classes (a sampler's model); a count below 1 is left to the composite's
// own check:
void require_child_classes(const ModelNode& node, int32_t n_classes, const Model& child, std::size_t position);
// A member whose class probabilities the composite reads (an ensemble's): it
// must give some (std::invalid_argument "NODE cannot use CHILD: it gives no
// class probabilities ..." for a Model::class_count of ko::kNoClasses), then
// the rule above.
void require_member_classes(const ModelNode& node, int32_t n_classes, const Model& child, std::size_t position);
// A child that tells one class from the rest (one-vs-rest's): it gives class
// probabilities, and 2 classes.
void require_binary_child(const ModelNode& node, const Model& child, std::size_t position);
// Children that stand in for one another (a selection's arms), child i from
// position i + 1: one count for all that have a fixed one.
void require_same_classes(const ModelNode& node, const std::vector<std::unique_ptr<Model>>& children);

// One row of the model factory, declared once in its family's family.hpp.
struct ModelRow {
    std::string_view name;                          // the `algorithm` it answers to
    config::ModelConfig::ModelConfigCase settings;  // the member of the settings it reads
    std::unique_ptr<Model> (*build)(const ModelNode&);
};

// One row of the preprocessor factory, declared once in its family's family.hpp.
struct PreProcessorRow {
    std::string_view name;  // the `preprocessor_name` it answers to
    std::unique_ptr<PreProcessor> (*build)(PreProcessorRequest&);
};

}  // namespace ko::factory
